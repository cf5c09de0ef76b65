// Signals at the edges of a streamed command: before its guard exists, while its failure is
// written, after its success. Each run must end with its one closing line and its own status.

#include "http_server.hpp"
#include "stream_check.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::complete_of;
using fixture::stream_of;
using fixture::text_of;

// A system with one orphan, so that remove-orphans has something to remove.
fixture::System orphan_system()
{
    return fixture::SystemBuilder()
        .installed({.name = "app", .version = "1-1"})
        .installed({.name = "leftover", .version = "1-1", .reason = fixture::Reason::dependency})
        .build();
}

// Starts the back end with `signal_number` already pending, as one sent in the first moments
// of the process would be: blocked and raised before the exec, which keeps both.
fixture::RunResult run_backend_with_pending_signal(const fixture::System& system,
                                                   const std::vector<std::string>& operands,
                                                   int signal_number)
{
    std::vector<std::string> args{LARKSPUR_BACKEND_PATH};
    args.insert(args.end(), operands.begin(), operands.end());
    std::vector<std::string> env{"LARKSPUR_CONFIG=" + system.settings_file().string(),
                                 "LSAN_OPTIONS=suppressions=" LARKSPUR_LSAN_SUPPRESSIONS
                                 ":print_suppressions=0"};
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "LARKSPUR_CONFIG=", 16) != 0 &&
            std::strncmp(*entry, "LSAN_OPTIONS=", 13) != 0)
            env.emplace_back(*entry);
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal_number);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        ::raise(signal_number);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    fixture::RunResult result;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        result.out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(Signals, OneBeforeTheGuardExistsEndsAStreamWithItsClosingLineAndChangesNothing)
{
    const struct {
        int signal_number;
        const char* message;
    } cases[] = {{SIGTERM, "interrupted by SIGTERM"},
                 {SIGINT, "interrupted by SIGINT"},
                 {SIGHUP, "interrupted by SIGHUP"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto system = orphan_system();
        const auto before = fixture::db_snapshot(system);
        const auto run =
            run_backend_with_pending_signal(system, {"remove-orphans"}, c.signal_number);
        EXPECT_EQ(run.exit_code, 1);
        const auto lines = stream_of(run.out);
        ASSERT_EQ(lines.size(), 1u) << run.out;
        const auto complete = complete_of(lines);
        EXPECT_EQ(complete.at("success"), false);
        EXPECT_EQ(text_of(complete.at("message")), c.message);
        EXPECT_EQ(fixture::db_snapshot(system), before);
        EXPECT_FALSE(fixture::lock_exists(system));
    }
}

TEST(Signals, OneBeforeAQueryStartsEndsItAsTheSignalWould)
{
    const auto system = orphan_system();
    const auto run = run_backend_with_pending_signal(system, {"list-orphans"}, SIGTERM);
    EXPECT_EQ(run.exit_code, -1);
    EXPECT_EQ(run.out, "");
}

// Signals sent over and over from the first line on: the first one stops the run, the others
// come while it unwinds and writes its failure, which still ends the stream.
TEST(Signals, RepeatedOnesStillLeaveTheFailureLineAndTheLock)
{
    const auto system = fixture::SystemBuilder()
                            .repo({.name = "core",
                                   .packages = {{.name = "hello", .version = "1-1"}},
                                   .servers = {"http://127.0.0.1:9/core"}})
                            .build();
    const auto run = fixture::run_backend_watched(system, {"sync-database", "true"},
                                                  [](int pid, std::string_view) {
                                                      ::kill(pid, SIGTERM);
                                                      ::kill(pid, SIGINT);
                                                      return fixture::Watch::keep_reading;
                                                  });
    SCOPED_TRACE(run.out + run.err);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const auto lines = stream_of(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(complete_of(lines).at("success"), false);
    EXPECT_FALSE(fixture::lock_exists(system));
}

// A signal that comes after the success line changes nothing: the run succeeded.
TEST(Signals, OneAfterTheSuccessLineLeavesTheExitStatusZero)
{
    const auto system = orphan_system();
    bool sent = false;
    const auto run = fixture::run_backend_watched(
        system, {"remove-orphans"}, [&](int pid, std::string_view out) {
            if (out.find("\"type\":\"complete\"") != std::string_view::npos && !sent) {
                sent = true;
                ::kill(pid, SIGTERM);
            }
            return fixture::Watch::keep_reading;
        });
    EXPECT_TRUE(sent);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(complete_of(stream_of(run.out)).at("success"), true);
    EXPECT_EQ(fixture::pacman_out(system, {"-Qq"}), "app\n");
}

// A mirror that takes the request and never answers, with libalpm's own time-out off: the
// download would last for ever. A signal ends the run at once, as pacman ends it: the closing
// line, the record of a scheduled run, the lock released and no partial file left.
TEST(Signals, OneDuringADownloadThatNeverEndsStopsTheRunWithoutWaiting)
{
    const std::vector<std::string> commands[] = {
        {"sync-database"}, {"scheduled-upgrade", "upgrade"}, {"scheduled-upgrade", "check"}};
    for (const auto& operands : commands) {
        SCOPED_TRACE(operands.back());
        fixture::HttpServer server;
        server.never_answer("/core/core.db");
        const auto system = fixture::SystemBuilder()
                                .installed({.name = "app", .version = "1-1"})
                                .repo({.name = "core",
                                       .packages = {{.name = "app", .version = "2-1"}},
                                       .state = fixture::SyncDbState::never_downloaded,
                                       .servers = {server.url("/core")}})
                                .option_line("DisableDownloadTimeout")
                                .build();
        const auto log = system.root() / "runs.jsonl";
        const std::string settings = fixture::read_file(system.settings_file());
        fixture::write_file(system.settings_file(), settings.substr(0, settings.rfind('}')) +
                                                        ", \"scheduled_log\": \"" + log.string() +
                                                        "\"}\n");
        bool sent = false;
        const auto run =
            fixture::run_backend_watched(system, operands, [&](int pid, std::string_view) {
                // The request has reached the mirror: libalpm is in its download.
                while (server.requests("/core/core.db") == 0)
                    ::usleep(10000);
                if (!sent) {
                    sent = true;
                    ::kill(pid, SIGTERM);
                }
                return fixture::Watch::keep_reading;
            });
        ASSERT_TRUE(sent);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        const auto complete = complete_of(stream_of(run.out));
        EXPECT_EQ(text_of(complete.at("message")),
                  "refreshing the sync databases: interrupted by SIGTERM");
        EXPECT_FALSE(fixture::lock_exists(system));
        for (const auto& entry : fs::directory_iterator(system.db_path() / "sync"))
            ADD_FAILURE() << "left behind: " << entry.path();
        if (operands.front() == "scheduled-upgrade") {
            const auto record = fixture::parse_object(fixture::read_file(log));
            EXPECT_EQ(record.at("success"), false);
            EXPECT_EQ(text_of(record.at("error")),
                      "refreshing the sync databases: interrupted by SIGTERM");
        }
    }
}

// Every file of the sync directory with its content.
std::map<std::string, std::string> sync_files(const fixture::System& system)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(system.db_path() / "sync"))
        files[entry.path().filename().string()] =
            entry.is_regular_file() ? fixture::read_file(entry.path()) : "(not a file)";
    return files;
}

// Points the system's scheduled-run log at a file of its own.
fs::path with_run_log(const fixture::System& system)
{
    const auto log = system.root() / "runs.jsonl";
    const std::string settings = fixture::read_file(system.settings_file());
    fixture::write_file(system.settings_file(), settings.substr(0, settings.rfind('}')) +
                                                    ", \"scheduled_log\": \"" + log.string() +
                                                    "\"}\n");
    return log;
}

// Where the mirror stands when the refresh is interrupted.
enum class Stall { before_the_answer, in_the_body, at_the_second_database, from_the_start };

// How it is interrupted: a signal, or a line "cancel" (0).
struct Interruption {
    int signal_number;
    const char* name;
};

// A refresh interrupted wherever the mirror holds it ends with its closing line (and a scheduled
// run with its record), and leaves no lock, no partial download and the databases as they were:
// the cases in which the clean-up used to race the download that went on meanwhile (a lock
// libalpm took after it was released, a .part made after the partial files were removed).
TEST(Signals, AnInterruptedRefreshLeavesNoLockNoPartialFileAndTheDatabasesAsTheyWere)
{
    const Interruption interruptions[] = {
        {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {0, "cancel"}};
    const std::vector<std::string> commands[] = {{"sync-database", "true"},
                                                 {"scheduled-upgrade", "upgrade"}};
    const Stall stalls[] = {Stall::before_the_answer, Stall::in_the_body,
                            Stall::at_the_second_database, Stall::from_the_start};
    for (const auto& operands : commands)
        for (const Stall stall : stalls)
            for (const auto& interruption : interruptions) {
                if (stall == Stall::from_the_start && interruption.signal_number != 0)
                    continue; // a pending signal: the first test above
                SCOPED_TRACE(operands.front() + " / stall " +
                             std::to_string(static_cast<int>(stall)) + " / " + interruption.name);
                fixture::HttpServer server;
                const auto system = fixture::SystemBuilder()
                                        .installed({.name = "app", .version = "1-1"})
                                        .repo({.name = "core",
                                               .packages = {{.name = "app", .version = "2-1"}},
                                               .servers = {server.url("/core")}})
                                        .repo({.name = "extra",
                                               .packages = {{.name = "tool", .version = "1-1"}},
                                               .servers = {server.url("/extra")}})
                                        .option_line("DisableDownloadTimeout")
                                        .build();
                const auto log = with_run_log(system);
                const std::string core = fixture::read_file(system.sync_db_file("core"));
                switch (stall) {
                case Stall::before_the_answer:
                case Stall::from_the_start: server.never_answer("/core/core.db"); break;
                case Stall::in_the_body:
                    server.stall_after("/core/core.db", core, core.size() / 2);
                    break;
                case Stall::at_the_second_database:
                    server.serve("/core/core.db",
                                 {.body = core, .content_type = "application/octet-stream"});
                    server.never_answer("/extra/extra.db");
                    break;
                }
                // In the body: libalpm reported bytes of it (the file may not have them yet).
                std::string seen;
                const auto reached = [&] {
                    switch (stall) {
                    case Stall::in_the_body:
                        return seen.find("\"event\":\"progress\"") != std::string::npos;
                    case Stall::at_the_second_database:
                        return server.requests("/extra/extra.db") > 0;
                    default: return server.requests("/core/core.db") > 0;
                    }
                };
                const auto before = sync_files(system);
                bool sent = false;
                // Called with the output so far: whether the interruption goes now.
                const auto at_the_stall = [&](std::string_view out) {
                    seen = out;
                    if (sent || (stall == Stall::in_the_body && !reached()))
                        return false;
                    for (int i = 0; i < 1000 && !reached(); ++i)
                        ::usleep(5000);
                    sent = true;
                    return true;
                };
                fixture::RunResult run;
                if (interruption.signal_number != 0) {
                    run = fixture::run_backend_watched(
                        system, operands, [&](int pid, std::string_view out) {
                            if (at_the_stall(out))
                                ::kill(pid, interruption.signal_number);
                            return fixture::Watch::keep_reading;
                        });
                } else if (stall == Stall::from_the_start) {
                    sent = true;
                    run = fixture::run_backend_fed(
                        system, operands, [](std::string_view) { return fixture::Feed{}; },
                        "cancel\n");
                } else {
                    run = fixture::run_backend_fed(system, operands, [&](std::string_view out) {
                        return at_the_stall(out) ? fixture::Feed{.text = "cancel\n"}
                                                 : fixture::Feed{};
                    });
                }
                ASSERT_TRUE(sent);
                seen = run.out;
                if (stall != Stall::from_the_start) {
                    ASSERT_TRUE(reached()) << run.out;
                }
                EXPECT_EQ(run.exit_code, 1) << run.err;
                const auto lines = stream_of(run.out);
                std::size_t closing_lines = 0;
                for (const auto& line : lines)
                    closing_lines += line.at("type") == "complete" ? 1 : 0;
                EXPECT_EQ(closing_lines, 1u) << run.out;
                const std::string signal_name =
                    interruption.signal_number != 0 ? interruption.name : "SIGINT";
                // A cancel read before the download began stops the run before the refresh.
                const std::string message =
                    (stall == Stall::from_the_start ? "" : "refreshing the sync databases: ") +
                    std::string("interrupted by ") + signal_name;
                EXPECT_TRUE(text_of(complete_of(lines).at("message"))
                                .ends_with("interrupted by " + signal_name))
                    << run.out;
                if (stall != Stall::from_the_start) {
                    EXPECT_EQ(text_of(complete_of(lines).at("message")), message);
                }
                EXPECT_FALSE(fixture::lock_exists(system));
                EXPECT_EQ(sync_files(system), before);
                if (operands.front() == "scheduled-upgrade") {
                    const auto record = fixture::parse_object(fixture::read_file(log));
                    EXPECT_EQ(record.at("success"), false);
                    EXPECT_EQ(text_of(record.at("error")),
                              text_of(complete_of(lines).at("message")));
                }
                EXPECT_EQ(fixture::pacman_out(system, {"-Q"}), "app 1-1\n");
            }
}

// The quick changes stop for a cancel line as for SIGINT: one that waits when the command starts
// stops it before the change, with the failure and nothing changed; without one the change is made.
TEST(Signals, ACancelLineOrSigintStopsSetReasonAndUnlockStaleBeforeTheChange)
{
    struct Case {
        std::vector<std::string> operands;
        // The state the command changes, as pacman (or the file system) shows it.
        std::function<std::string(const fixture::System&)> state;
    };
    const Case cases[] = {
        {{"set-reason", "app", "dependency"},
         [](const fixture::System& system) { return fixture::pacman_out(system, {"-Qdq"}); }},
        {{"unlock-stale"},
         [](const fixture::System& system) {
             return std::string(fixture::lock_exists(system) ? "locked" : "unlocked");
         }},
    };
    enum class Stop { cancel_line, pending_sigint, none };
    for (const auto& c : cases)
        for (const Stop stop : {Stop::cancel_line, Stop::pending_sigint, Stop::none}) {
            SCOPED_TRACE(c.operands.front() + " / " + std::to_string(static_cast<int>(stop)));
            const auto system = orphan_system();
            if (c.operands.front() == "unlock-stale")
                fixture::write_file(system.db_path() / "db.lck", "");
            const std::string before = c.state(system);
            fixture::RunResult run;
            if (stop == Stop::pending_sigint)
                run = run_backend_with_pending_signal(system, c.operands, SIGINT);
            else
                run = fixture::run_backend_fed(
                    system, c.operands, [](std::string_view) { return fixture::Feed{}; },
                    stop == Stop::cancel_line ? "status\ncancel\n" : "status\n");
            const auto complete = complete_of(stream_of(run.out));
            if (stop == Stop::none) {
                EXPECT_EQ(run.exit_code, 0) << run.err;
                EXPECT_EQ(complete.at("success"), true);
                EXPECT_NE(c.state(system), before);
            } else {
                EXPECT_EQ(run.exit_code, 1) << run.err;
                EXPECT_EQ(text_of(complete.at("message")), "interrupted by SIGINT");
                EXPECT_EQ(c.state(system), before);
            }
            if (c.operands.front() == "set-reason") {
                EXPECT_FALSE(fixture::lock_exists(system));
            }
        }
}

// A signal raised while the libraries and the programs are being initialised, before either
// program's main (the front's, then the full program's after the exec): held from before those
// initialisers, it waits for the command's guard and ends the stream with its closing line.
TEST(Signals, OneWhileTheProgramsAreInitialisedWaitsForTheGuard)
{
    for (const auto& [signal_number, name] :
         {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        const auto system = orphan_system();
        const auto before = fixture::db_snapshot(system);
        const auto run = fixture::run_process(
            {LARKSPUR_BACKEND_PATH, "remove-orphans"},
            {{"LARKSPUR_CONFIG", system.settings_file().string()},
             {"LD_PRELOAD", LARKSPUR_RAISE_AT_LOAD_LIBRARY},
             {"LARKSPUR_RAISE_AT_LOAD", std::to_string(signal_number)},
             // The sanitizers' runtime wants to be the first library; this one comes first.
             {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
             {"LSAN_OPTIONS", "suppressions=" LARKSPUR_LSAN_SUPPRESSIONS ":print_suppressions=0"}});
        EXPECT_EQ(run.exit_code, 1) << run.err;
        const auto lines = stream_of(run.out);
        ASSERT_EQ(lines.size(), 1u) << run.out << run.err;
        EXPECT_EQ(text_of(complete_of(lines).at("message")), std::string("interrupted by ") + name);
        EXPECT_EQ(fixture::db_snapshot(system), before);
        EXPECT_FALSE(fixture::lock_exists(system));
    }
}

} // namespace
} // namespace larkspur
