// larkspur-backend COMMAND OPERAND...: finds the command word in the table, hands the operands
// to its run_<word> and turns its error, if any, into the error reply.

#include "commands/advisories.hpp"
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
// The form of a command's answer: one JSON document, or event lines closed by a `complete` line.
// run also goes by it for signals and standard input, and report for the form of an error, so a
// row with the wrong value breaks more than its entry in the help.
enum class Reply { document, stream };

// One row of the table, filled by position, so the order of the fields has to match the order in
// every row below. The views point at string literals, which live as long as the program.
struct Command {
    std::string_view word;
    // Text for the reader only: nothing here parses it or checks operands against it. Square
    // brackets mark what may be left out, and an empty string means the command lists no operands.
    std::string_view operands;
    // Printed by help alone; run_version does not pass it on.
    std::string_view summary;
    // A statement about the command, not a switch: this file only prints it in help and reports it
    // in version. Changing it takes or drops no lock, so it has to follow what the run function
    // does.
    Lock lock;
    Reply reply;
    // Called on the main thread with operands that live in run's frame. An error is returned
    // rather than printed, because run hands it to report, which picks its form and the exit
    // status.
    Result<> (*run)(const Operands& operands);
};

// Declared ahead because the two need each other: the table holds this function's address, and the
// function walks the table.
Result<> run_version(const Operands& operands);

// The order here is the order in help and in version's list. Lookup takes the first row whose word
// matches, so a second row with the same word would be listed but never run.
constexpr Command k_commands[] = {
    {"list-installed", "[offset] [limit] [search] [filter] [repo_filter] [sort_by] [sort_dir]",
     "installed packages, filtered, sorted and paged", Lock::none, Reply::document,
     run_list_installed},
    {"package-info", "NAME", "details of an installed package", Lock::none, Reply::document,
     run_package_info},
    {"search", "QUERY [offset] [limit] [installed_filter] [sort_by] [sort_dir]",
     "search the sync repositories", Lock::none, Reply::document, run_search},
    {"sync-info", "NAME [repo]", "details of a repository package", Lock::none, Reply::document,
     run_sync_info},
    {"check-updates", "", "installed packages with a newer version in the sync databases",
     Lock::none, Reply::document, run_check_updates},
    {"check-updates-fresh", "",
     "the same, against sync databases freshly downloaded into a private directory", Lock::none,
     Reply::document, run_check_updates_fresh},
    {"list-orphans", "", "packages installed as dependencies that nothing needs any more",
     Lock::none, Reply::document, run_list_orphans},
    {"sync-database", "[force]", "refresh the sync databases (\"true\": download all again)",
     Lock::database, Reply::stream, run_sync_database},
    {"upgrade", "[ignore] [plan]", "upgrade the system, holding back the comma-separated names",
     Lock::database, Reply::stream, run_upgrade},
    {"preflight-upgrade", "[ignore]", "what upgrade would do, without doing it", Lock::none,
     Reply::document, run_preflight_upgrade},
    {"prefetch-upgrade", "",
     "download the upgrade's packages into the package cache, and only that", Lock::none,
     Reply::stream, run_prefetch_upgrade},
    {"remove-orphans", "[all] [plan]",
     "remove the packages list-orphans lists (\"all\": and those orphaned by that)", Lock::database,
     Reply::stream, run_remove_orphans},
    {"preflight-remove-orphans", "[all]", "what remove-orphans would do, without doing it",
     Lock::none, Reply::document, run_preflight_remove_orphans},
    {"list-mirrors", "", "the server entries of the mirror list file", Lock::none, Reply::document,
     run_list_mirrors},
    {"mirror-status", "", "the state of the mirrors from the mirror status service", Lock::none,
     Reply::document, run_mirror_status},
    {"rank-mirrors", "[count] [country] [max_seconds]",
     "the mirrors that serve the current databases fastest, measured now", Lock::none,
     Reply::document, run_rank_mirrors},
    {"preflight-write-mirrorlist", "SERVERS", "the mirror list write-mirrorlist would write",
     Lock::none, Reply::document, run_preflight_write_mirrorlist},
    {"write-mirrorlist", "SERVERS [plan]",
     "write the comma-separated servers as the mirror list, keeping the old one as .bak",
     Lock::database, Reply::stream, run_write_mirrorlist},
    {"news", "[limit]", "the distribution's news", Lock::none, Reply::document, run_news},
    {"advisories", "", "security advisories against the installed versions", Lock::none,
     Reply::document, run_advisories},
    {"aur-search", "QUERY [by]", "search the AUR (by one of the RPC's fields)", Lock::none,
     Reply::document, run_aur_search},
    {"aur-info", "NAMES", "details of the comma-separated AUR packages", Lock::none,
     Reply::document, run_aur_info},
    {"aur-updates", "", "installed packages of no repository with a newer AUR version",
     Lock::none, Reply::document, run_aur_updates},
    {"aur-fetch", "NAME DIR", "unpack an AUR package base's build files into DIR, for review",
     Lock::none, Reply::document, run_aur_fetch},
    {"settings", "", "the back end's settings", Lock::none, Reply::document, run_settings},
    {"add-ignored", "NAME", "add a package to the ignored packages of the settings", Lock::none,
     Reply::document, run_add_ignored},
    {"remove-ignored", "NAME", "remove a package from the ignored packages of the settings",
     Lock::none, Reply::document, run_remove_ignored},
    {"list-cache", "", "the package files in the package cache", Lock::none, Reply::document,
     run_list_cache},
    {"cached-versions", "[name]", "cached package versions beside the installed ones", Lock::none,
     Reply::document, run_cached_versions},
    {"dependency-graph", "NAME [max_depth]", "what a package depends on, as nodes and edges",
     Lock::none, Reply::document, run_dependency_graph},
    {"keyring-status", "", "the keys of the package-signing keyring", Lock::none, Reply::document,
     run_keyring_status},
    {"keyring-init", "", "initialise the keyring and load the distribution's keys", Lock::none,
     Reply::stream, run_keyring_init},
    {"keyring-refresh", "", "refresh the keys of the keyring from the key servers", Lock::none,
     Reply::stream, run_keyring_refresh},
    {"preflight-trust-key", "FINGERPRINT",
     "a key as the key server gives it, before trust-key trusts it", Lock::none, Reply::document,
     run_preflight_trust_key},
    {"trust-key", "FINGERPRINT [plan]",
     "receive a key from the key server and sign it locally, as pacman-key -r and --lsign-key",
     Lock::none, Reply::stream, run_trust_key},
    {"install", "NAMES [plan]",
     "install the comma-separated packages, providers or groups ([repo/]name)", Lock::database,
     Reply::stream, run_install},
    {"preflight-install", "NAMES", "what install would do, without doing it", Lock::none,
     Reply::document, run_preflight_install},
    {"remove", "NAMES [plan]", "remove the packages and the dependencies only they needed",
     Lock::database, Reply::stream, run_remove},
    {"preflight-remove", "NAMES", "what remove would do, without doing it", Lock::none,
     Reply::document, run_preflight_remove},
    {"downgrade", "NAME VERSION [plan]",
     "install that version of the package from the package cache", Lock::database, Reply::stream,
     run_downgrade},
    {"preflight-downgrade", "NAME VERSION", "what downgrade would do, without doing it", Lock::none,
     Reply::document, run_preflight_downgrade},
    {"install-file", "TARGETS [plan]",
     "install the comma-separated package files (absolute paths) or http(s) URLs, as pacman -U",
     Lock::database, Reply::stream, run_install_file},
    {"preflight-install-file", "TARGETS", "what install-file would do, without doing it",
     Lock::none, Reply::document, run_preflight_install_file},
    {"history", "[offset] [limit]", "package actions of the pacman log, newest first", Lock::none,
     Reply::document, run_history},
    {"history-groups", "[offset] [limit]", "the pacman log's transactions, newest first",
     Lock::none, Reply::document, run_history_groups},
    {"scheduled-runs", "[offset] [limit]", "runs of the scheduled upgrade, newest first",
     Lock::none, Reply::document, run_scheduled_runs},
    {"scheduled-upgrade", "MODE",
     "the unattended run: refresh, then check, upgrade or download, and record the run",
     Lock::database, Reply::stream, run_scheduled_upgrade},
    {"preflight-clean-cache", "[keep] [uninstalled_keep]",
     "what clean-cache would remove from the package cache", Lock::none, Reply::document,
     run_preflight_clean_cache},
    {"clean-cache", "[keep] [uninstalled_keep] [plan]",
     "remove all but the newest cached versions of each package, as paccache -r", Lock::database,
     Reply::stream, run_clean_cache},
    {"preflight-undo", "ID", "what undo would do, without doing it", Lock::none, Reply::document,
     run_preflight_undo},
    {"undo", "ID [plan]", "reverse a transaction of history-groups from the package cache",
     Lock::database, Reply::stream, run_undo},
    {"upgrade-briefing", "",
     "what the pending upgrade involves: news, keyring, reboot, configuration files, hooks",
     Lock::none, Reply::document, run_upgrade_briefing},
    {"list-pacnew", "", "the .pacnew and .pacsave files beside configuration files", Lock::none,
     Reply::document, run_list_pacnew},
    {"pacnew-diff", "PATH", "a .pacnew or .pacsave file list-pacnew lists against its file",
     Lock::none, Reply::document, run_pacnew_diff},
    {"preflight-resolve-pacnew", "PATH ACTION", "what resolve-pacnew would change, and its plan",
     Lock::none, Reply::document, run_preflight_resolve_pacnew},
    {"resolve-pacnew", "PATH ACTION [plan]",
     "\"keep\" the file, \"replace\" it by the .pacnew (FILE.bak kept), or \"delete\" a .pacsave",
     Lock::database, Reply::stream, run_resolve_pacnew},
    {"reboot-needed", "", "whether the running system is behind what is installed", Lock::none,
     Reply::document, run_reboot_needed},
    {"doctor", "", "checks for the usual causes of failed upgrades", Lock::none, Reply::document,
     run_doctor},
    {"unlock-stale", "", "remove the database lock when no process holds it", Lock::none,
     Reply::stream, run_unlock_stale},
    {"package-files", "NAME", "the files of an installed package, as found on disk now", Lock::none,
     Reply::document, run_package_files},
    {"file-owner", "PATH", "the installed packages that own a file or directory", Lock::none,
     Reply::document, run_file_owner},
    {"required-by", "NAME [max_depth]", "the installed packages that need a package", Lock::none,
     Reply::document, run_required_by},
    {"set-reason", "NAME REASON", "mark an installed package \"explicit\" or \"dependency\"",
     Lock::database, Reply::stream, run_set_reason},
    {"preflight-set-reason", "NAME REASON", "what set-reason would change, orphans included",
     Lock::none, Reply::document, run_preflight_set_reason},
    {"check-files", "[name]", "installed files that are missing or differ from their package",
     Lock::none, Reply::document, run_check_files},
    {"version", "", "the program's and libalpm's versions and this command table", Lock::none,
     Reply::document, run_version},
};

// Builds its list from the same table that dispatches, its own row included, so a front end that
// reads it sees exactly the words run accepts, apart from help. Operands are not looked at.
Result<> run_version(const Operands& /*operands*/)
{
    std::vector<CommandInfo> commands;
    // The two enums become what the reply carries: the row of upgrade gives lock true and reply
    // "stream", the row of version gives lock false and reply "document".
    for (const auto& command : k_commands)
        commands.push_back({.word = std::string(command.word),
                            .operands = std::string(command.operands),
                            .lock = command.lock == Lock::database,
                            .reply = command.reply == Reply::stream ? "stream" : "document"});
    // The result of the write is the command's result, so a failed write reaches run as an error
    // and the exit status is not 0.
    return write_document(version_document(std::move(commands)));
}

// Compares the whole word, case included: "upgrade" matches, "Upgrade" and "upgrad" give null.
// "help" has no row and gives null too, so a caller must handle it before taking null for an
// unknown command. The pointer leads into the static table and is never freed.
const Command* find_command(std::string_view word)
{
    // The loop variable has to stay a reference: the address of a copy would dangle once the
    // function returns.
    for (const auto& command : k_commands)
        if (command.word == word)
            return &command;
    return nullptr;
}

// Puts the whole text together before writing, so one check covers it all. Help is plain text,
// unlike the JSON of the other replies.
Result<> print_help()
{
    std::string text = "usage: larkspur-backend COMMAND [OPERAND...]\n\ncommands:\n";
    for (const auto& command : k_commands) {
        // For upgrade this gives "  upgrade [ignore] [plan]", then the summary on a line indented
        // by six spaces, then the line about the lock.
        std::string line = "  " + std::string(command.word);
        // Without this check a command that has no operands, such as version, would end in a stray
        // space.
        if (!command.operands.empty())
            line += " " + std::string(command.operands);
        text += line + "\n      " + std::string(command.summary) + "\n";
        if (command.lock == Lock::database)
            text += "      takes the database lock\n";
    }
    // Written by hand because help is not in the table; run handles it by name.
    text += "  help\n      this text\n";
    if (!write_stdout(text))
        return fail("writing the response to standard output failed");
    return {};
}

// Writes the error once for the front end and once to standard error, and returns the exit status,
// so callers can return its result directly.
int report(const Error& error, Reply reply)
{
    // Both conditions count. A failure of upgrade becomes a `complete` line with success false; a
    // usage error of the same command becomes an error document, as for a command that does not
    // stream. The result of the document write is dropped, since the exit status and the line on
    // standard error still tell of the error.
    if (reply == Reply::stream && error.kind == ErrorKind::failure)
        emit_complete(Outcome::failure, error.message);
    else
        (void)write_document(ErrorResponse{error.message});
    // The same text as the reply's, escaped as there but for quotes and backslashes: what an
    // operand or a tool put into the message (terminal escapes, several lines, invalid UTF-8)
    // reaches no terminal raw.
    std::fprintf(stderr, "larkspur-backend: %s\n", json::printable_line(error.message).c_str());
    // The status tells a wrong call (2) from a command that went wrong (1); run returns 0 for
    // success.
    return error.kind == ErrorKind::usage ? 2 : 1;
}

// What escaped as an exception, reported in the form the command's reply takes.
int report_internal_error(int argc, char** argv, const char* what)
{
    // The row is looked up again because the one run found was lost when the exception unwound its
    // frame. With no command word, or an unknown one, the reply falls back to a document.
    const Command* command = argc >= 2 ? find_command(argv[1]) : nullptr;
    return report(Error::failure(std::string("internal error: ") + what),
                  command != nullptr ? command->reply : Reply::document);
}

// Settles the signals first, then deals with a missing word, help and an unknown word, and only
// then runs the command. Returns the exit status. The first element of args is the program name
// and the second the command word.
int run(std::span<const char* const> args)
{
    // Looked up before the argument count is reported, because the handling of signals depends on
    // the row. The size check comes first so that args[1] is not read when it is absent.
    const Command* command = args.size() >= 2 ? find_command(args[1]) : nullptr;
    // main held the signals back for the guard of a streamed command. Nothing else gets such a
    // guard, help and the error replies included, so the signals are let through here; for a
    // stream they stay held until run_guarded.
    if (command == nullptr || command->reply == Reply::document)
        release_signals();
    if (args.size() < 2)
        return report(Error::usage("missing command (try 'larkspur-backend help')"),
                      Reply::document);
    const std::string_view word = args[1];
    // Has to come before the null check below, which would otherwise report help as an unknown
    // command. Words after it are ignored: "help upgrade" prints the full list.
    if (word == "help") {
        if (auto printed = print_help(); !printed)
            return report(printed.error(), Reply::document);
        return 0;
    }
    // Past this point command is not null, which the dereferences below rely on.
    if (command == nullptr)
        return report(Error::usage("unknown command '" + std::string(word) +
                                   "' (try 'larkspur-backend help')"),
                      Reply::document);
    // Gets the full argument list, program name and command word included, not a span cut down to
    // the operands.
    const Operands operands(args);
    Result<> outcome;
    // The order of nesting matters: the canceller is made inside the guarded call, since its
    // constructor may raise SIGINT at once when a "cancel" line is already waiting. Commands that
    // answer with a document run without either, and their standard input is not watched here.
    if (command->reply == Reply::stream)
        outcome = run_guarded([&] {
            // A streamed command can be cancelled through its standard input as long as it runs.
            const CancelOnInput cancel;
            // The result is built before `cancel` is destroyed, so input is watched for the whole
            // call, and the destructor then waits for the reader to finish before the lambda
            // returns.
            return command->run(operands);
        });
    else
        outcome = command->run(operands);
    // Covers both branches. On success nothing is written here, because the command has already
    // given its own reply.
    if (!outcome)
        return report(outcome.error(), command->reply);
    return 0;
}

} // namespace
} // namespace larkspur

// Signals and SIGPIPE are set up before anything else, outside the try block, so they already hold
// while run looks up the command and parses operands. The exit status is 0, 1 or 2, as run and
// report give it.
int main(int argc, char** argv)
{
    // A streamed command ends with its closing line whenever a signal comes: held back until its
    // guard exists, as the program starts.
    larkspur::hold_signals();
    // A front end that goes away must not kill us halfway through a transaction: writes to a
    // closed pipe fail with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        // The span covers argc entries and so leaves out the null pointer that ends argv.
        return larkspur::run(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
    } catch (const std::exception& exception) {
        // run may have released the signals before the exception came, as it does for a command
        // that answers with a document. They are held again so that a signal does not cut off the
        // error reply.
        larkspur::hold_signals();
        // The text of what() belongs to the exception, so it is used inside the handler, where
        // report_internal_error copies it into its message.
        return larkspur::report_internal_error(argc, argv, exception.what());
    }
}
