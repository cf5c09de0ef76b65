// larkspur-backend COMMAND OPERAND...: finds the command word in the table, hands the operands
// to its run_<word> and turns its error, if any, into the error reply.

#include "commands/advisories.hpp"
#include "commands/archive.hpp"
#include "commands/aur.hpp"
#include "commands/briefing.hpp"
#include "commands/cache.hpp"
#include "commands/dependency_graph.hpp"
#include "commands/doctor.hpp"
#include "commands/history.hpp"
#include "commands/installed.hpp"
#include "commands/keyring.hpp"
#include "commands/mirrors.hpp"
#include "commands/news.hpp"
#include "commands/orphans.hpp"
#include "commands/package_files.hpp"
#include "commands/packages.hpp"
#include "commands/pacnew.hpp"
#include "commands/repositories.hpp"
#include "commands/scheduled.hpp"
#include "commands/settings.hpp"
#include "commands/signals.hpp"
#include "commands/undo.hpp"
#include "commands/updates.hpp"
#include "commands/upgrade.hpp"
#include "commands/version.hpp"
#include "protocol/cancel_input.hpp"
#include "protocol/events.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"
#include "protocol/output.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspur {
namespace {

// Whether a command takes pacman's database lock while it works (a preflight prepares without
// it). `help` says so, and docs/protocol.md lists the same commands.
enum class Lock { none, database };
enum class Reply { document, stream };

struct Command {
    std::string_view word;
    // One word an operand, as help shows them: also how many the command takes (main refuses
    // any beyond them).
    std::string_view operands;
    std::string_view summary;
    Lock lock;
    Reply reply;
    Result<> (*run)(const Operands& operands);
};

Result<> run_version(const Operands& operands);

constexpr Command k_commands[] = {
#define LARKSPUR_COMMAND(word, operands, summary, lock, reply, run, front)                         \
    {word, operands, summary, Lock::lock, Reply::reply, run},
#include "protocol/command_table.def"
#undef LARKSPUR_COMMAND
};

Result<> run_version(const Operands& /*operands*/)
{
    std::vector<CommandInfo> commands;
    for (const auto& command : k_commands)
        commands.push_back({.word = std::string(command.word),
                            .operands = std::string(command.operands),
                            .lock = command.lock == Lock::database,
                            .reply = command.reply == Reply::stream ? "stream" : "document"});
    return write_document(version_document(std::move(commands)));
}

const Command* find_command(std::string_view word)
{
    for (const auto& command : k_commands)
        if (command.word == word)
            return &command;
    return nullptr;
}

Result<> print_help()
{
    std::string text = "usage: larkspur-backend COMMAND [OPERAND...]\n\ncommands:\n";
    for (const auto& command : k_commands) {
        std::string line = "  " + std::string(command.word);
        if (!command.operands.empty())
            line += " " + std::string(command.operands);
        text += line + "\n      " + std::string(command.summary) + "\n";
        if (command.lock == Lock::database)
            text += "      takes the database lock\n";
    }
    text += "  help\n      this text\n";
    if (!write_stdout(text))
        return fail("writing the response to standard output failed");
    return {};
}

int report(const Error& error, Reply reply)
{
    if (reply == Reply::stream && error.kind == ErrorKind::failure)
        emit_complete(Outcome::failure, error.message);
    else
        (void)write_document(ErrorResponse{error.message});
    // The same text as the reply's, escaped as there but for quotes and backslashes: what an
    // operand or a tool put into the message (terminal escapes, several lines, invalid UTF-8)
    // reaches no terminal raw.
    std::fprintf(stderr, "larkspur-backend: %s\n", json::printable_line(error.message).c_str());
    return error.kind == ErrorKind::usage ? 2 : 1;
}

// What escaped as an exception, reported in the form the command's reply takes.
int report_internal_error(int argc, char** argv, const char* what)
{
    const Command* command = argc >= 2 ? find_command(argv[1]) : nullptr;
    return report(Error::failure(std::string("internal error: ") + what),
                  command != nullptr ? command->reply : Reply::document);
}

int run(std::span<const char* const> args)
{
    const Command* command = args.size() >= 2 ? find_command(args[1]) : nullptr;
    if (command == nullptr || command->reply == Reply::document)
        release_signals();
    if (args.size() < 2)
        return report(Error::usage("missing command (try 'larkspur-backend help')"),
                      Reply::document);
    const std::string_view word = args[1];
    if (word == "help") {
        if (auto printed = print_help(); !printed)
            return report(printed.error(), Reply::document);
        return 0;
    }
    if (command == nullptr)
        return report(Error::usage("unknown command '" + std::string(word) +
                                   "' (try 'larkspur-backend help')"),
                      Reply::document);
    const Operands operands(args);
    // A usage error before anything is read, as the command's own operand checks are.
    if (auto taken = operands.refuse_beyond(operands_named(command->operands)); !taken)
        return report(taken.error(), command->reply);
    Result<> outcome;
    if (command->reply == Reply::stream)
        outcome = run_guarded([&] {
            // A streamed command can be cancelled through its standard input as long as it runs.
            const CancelOnInput cancel;
            return command->run(operands);
        });
    else
        outcome = command->run(operands);
    if (!outcome)
        return report(outcome.error(), command->reply);
    return 0;
}

} // namespace
} // namespace larkspur

int main(int argc, char** argv)
{
    // A streamed command ends with its closing line whenever a signal comes: held back until its
    // guard exists, as the program starts.
    larkspur::hold_signals();
    // A front end that goes away must not kill us halfway through a transaction: writes to a
    // closed pipe fail with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return larkspur::run(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
    } catch (const std::exception& exception) {
        larkspur::hold_signals();
        return larkspur::report_internal_error(argc, argv, exception.what());
    }
}
