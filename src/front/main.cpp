// larkspur-backend COMMAND OPERAND...: answers a read-only query from valid query indexes
// without loading libalpm and what it links (the dynamic loader would take longer than the
// answer), and hands every other request, unchanged, to the full program.
//
// The full program is found from this program's own location (/proc/self/exe), never through
// PATH or the environment: beside it in the build tree, in lib/larkspur-backend/ beside the bin
// directory once installed.

#include "front/index_answers.hpp"
#include "front/library_check.hpp"
#include "protocol/models.hpp"
#include "protocol/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#ifndef LARKSPUR_FULL_PROGRAM_FROM_BINDIR
#error "LARKSPUR_FULL_PROGRAM_FROM_BINDIR: the full program's path relative to the installed front"
#endif

namespace {

constexpr const char* k_full_program = "larkspur-backend-full";

// The full program holds these back as its first step; holding them here too, across the exec
// (the mask and what is pending are kept), leaves no moment in which one ends a streamed
// command without its closing line.
void set_held_signals(int how)
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, signal);
    sigprocmask(how, &signals, nullptr);
}

std::filesystem::path own_directory()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}

int fail(const std::string& message)
{
    (void)larkspur::write_document(larkspur::ErrorResponse{message});
    std::fprintf(stderr, "larkspur-backend: %s\n", message.c_str());
    return 1;
}

int run_full_program(char** argv)
{
    const std::filesystem::path directory = own_directory();
    if (directory.empty())
        return fail("cannot find the program's own location (/proc/self/exe)");
    const std::filesystem::path candidates[] = {
        directory / k_full_program,
        (directory / LARKSPUR_FULL_PROGRAM_FROM_BINDIR / k_full_program).lexically_normal(),
    };
    int error = ENOENT;
    for (const auto& candidate : candidates) {
        if (const auto missing = larkspur::front::missing_libalpm(candidate))
            return larkspur::front::refuse_missing_libalpm(argv[1], *missing, candidate);
        ::execv(candidate.c_str(), argv);
        if (errno != ENOENT)
            error = errno;
    }
    return fail(std::string("cannot run ") + k_full_program + " (looked beside " +
                directory.string() + " and in " + candidates[1].parent_path().string() +
                "): " + std::strerror(error));
}

} // namespace

int main(int argc, char** argv)
{
    set_held_signals(SIG_BLOCK);
    const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    if (larkspur::is_indexed_query(args)) {
        // A query has no closing line to protect: the signals take their usual course while its
        // files are opened and read, and a reader that went away makes the write fail instead of
        // killing the process.
        set_held_signals(SIG_UNBLOCK);
        std::signal(SIGPIPE, SIG_IGN);
        if (const auto document = larkspur::answer_from_index(args)) {
            if (!larkspur::write_stdout(*document))
                return fail("writing the response to standard output failed");
            return 0;
        }
        // Handed on as every other request: held again, and SIGPIPE as the full program finds it.
        set_held_signals(SIG_BLOCK);
        std::signal(SIGPIPE, SIG_DFL);
    }
    return run_full_program(argv);
}
