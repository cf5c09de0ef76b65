// KeyringTool on its own: the checks of key ids and keyring names, and every failure kind, with
// the real pacman-key on a temporary GnuPG home where it can show the fault and small scripts
// where it cannot (a tool that hangs, one that leaves children behind).

#include "domain/keyring/operations.hpp"

#include "files.hpp"
#include "fixture.hpp"
#include "temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace larkspur {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using namespace std::chrono_literals;

constexpr const char* k_pacman_key = "/usr/bin/pacman-key";

// pacman-key's gpg leaves an agent behind on the GnuPG home it used.
class TempDir : public fixture::TempDir {
public:
    TempDir() : fixture::TempDir("keyring-tool") {}
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // A derived destructor runs before the base one, so path() is still usable here. The result of
    // the shell call is dropped on purpose: having no agent to stop must not fail a test.
    ~TempDir()
    {
        if (fs::exists(path() / "gnupg"))
            (void)std::system(("gpgconf --homedir '" + (path() / "gnupg").string() +
                               "' --kill all >/dev/null 2>&1")
                                  .c_str());
    }
};

using fixture::read_file;
using fixture::write_file;

// A pacman.conf and an (empty) GnuPG home in `dir`.
KeyringToolConfig config_in(const TempDir& dir, std::string program = k_pacman_key)
{
    // GPGDir in the file and gpg_dir in the returned config name the same directory, so the tool
    // meets one GnuPG home whichever of the two it reads.
    const fs::path conf = dir.path() / "pacman.conf";
    const fs::path gnupg = dir.path() / "gnupg";
    write_file(conf, "[options]\nGPGDir = " + gnupg.string() + "\n");
    // An existing directory is no error here, so a test may call config_in again on the same
    // TempDir, as StartFailed does.
    fs::create_directories(gnupg);
    return {.program = std::move(program), .pacman_conf = conf.string(), .gpg_dir = gnupg.string()};
}

// A script in `dir`, executable.
std::string script_in(const TempDir& dir, const std::string& name, const std::string& body)
{
    const fs::path path = dir.path() / name;
    write_file(path, "#!/bin/bash\n" + body);
    // Sets the mode to 0700. Without the execute bit the launch would end in permission_denied, a
    // case that StartFailed builds on purpose.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
}

// Runs one operation of the tool on a runtime of its own until it is done.
template <class Operation> auto run_tool(const KeyringToolConfig& config, Operation operation)
{
    asio::io_context runtime;
    KeyringTool tool(runtime.get_executor(), config);
    using Outcome = typename decltype(operation(tool))::value_type;
    // Outcome is the value type of the awaitable, taken from an unevaluated call of `operation`,
    // so naming the type starts nothing.
    std::optional<Outcome> outcome;
    // An exception rethrown in this handler leaves through runtime.run() into the test, so the
    // dereference at the end is reached with a value stored.
    asio::co_spawn(runtime, operation(tool), [&](std::exception_ptr error, Outcome value) {
        if (error)
            std::rethrow_exception(error);
        outcome = std::move(value);
    });
    runtime.run();
    return std::move(*outcome);
}

// Checks that `outcome` failed with Kind and returns that failure for closer checks. It uses
// EXPECT because gtest's ASSERT macros need a function returning void. On a mismatch the caller
// gets a default-made Kind and can go on.
template <class Kind, class Outcome> const Kind& failure_of(const Outcome& outcome)
{
    // Static, because the function returns a reference that has to outlive the call.
    static const Kind none{};
    EXPECT_FALSE(outcome.has_value());
    // Calling error() on an expected that holds a value is undefined behaviour, so the function
    // leaves before the lines that do.
    if (outcome.has_value())
        return none;
    EXPECT_TRUE(std::holds_alternative<Kind>(outcome.error())) << failure_message(outcome.error());
    const Kind* kind = std::get_if<Kind>(&outcome.error());
    return kind != nullptr ? *kind : none;
}

// Whether any of the pids in `file` (one a line) still exists, zombies included.
std::vector<pid_t> surviving(const fs::path& file)
{
    return fixture::surviving_pids(file);
}

TEST(KeyringToolChecks, KeyIdsAndKeyringNames)
{
    // Lengths 8, 16 and 40, once with the 0x prefix, which is stripped before the digits are
    // counted.
    for (const char* good :
         {"DEADBEEF", "0xdeadbeef", "F99FFE0FEAE999BD", "6645B0A8C7005E78DB1D7864F99FFE0FEAE999BD"})
        EXPECT_TRUE(check_key_id(good)) << good;
    // The empty string and "0x" have no digits; "DEADBEE" has 7, "DEADBEEFDEADBEEFD" 17 and the
    // last one 39. The others contain a character that is not hexadecimal.
    for (const char* bad : {"", "0x", "DEADBEE", "DEADBEEFDEADBEEFD", "--keyserver", "../x",
                            "DEADBEEF ", "GGGGGGGG", "6645B0A8C7005E78DB1D7864F99FFE0FEAE999B"})
        EXPECT_FALSE(check_key_id(bad)) << bad;
    for (const char* good : {"archlinux", "archlinuxarm", "manjaro-arm", "my_ring.v2"})
        EXPECT_TRUE(check_keyring_name(good)) << good;
    // Refused for being empty, for a leading '-' or '.', or for a slash, space or newline inside.
    for (const char* bad :
         {"", "-x", "--populate", ".hidden", "../etc/passwd", "a/b", "arch linux", "arch\nlinux"})
        EXPECT_FALSE(check_keyring_name(bad)) << bad;
}

// Three ways to StartFailed: a missing file, a relative path and a file without the execute bit.
// The first and last come from the launch itself; the relative path is refused before anything is
// launched.
TEST(KeyringToolFailures, StartFailed)
{
    TempDir dir;
    const auto missing = run_tool(config_in(dir, (dir.path() / "no-such-tool").string()),
                                  [](KeyringTool& tool) { return tool.list_keys(); });
    const auto& start = failure_of<keyring_failure::StartFailed>(missing);
    EXPECT_EQ(start.error, std::errc::no_such_file_or_directory);
    EXPECT_EQ(failure_message(missing.error()), "cannot run '" +
                                                    (dir.path() / "no-such-tool").string() +
                                                    "': No such file or directory");

    // The tool is never looked up on PATH.
    const auto relative =
        run_tool(config_in(dir, "pacman-key"), [](KeyringTool& tool) { return tool.list_keys(); });
    failure_of<keyring_failure::StartFailed>(relative);
    // failure_message adds the hint in parentheses because the program's path is not absolute.
    EXPECT_EQ(failure_message(relative.error()),
              "cannot run 'pacman-key': Invalid argument (the pacman_key setting must be an "
              "absolute path)");

    const std::string not_executable = (dir.path() / "plain-file").string();
    write_file(not_executable, "#!/bin/sh\n");
    // No execute bit for anyone, so exec refuses the file even when the tests run as root.
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    const auto refused = run_tool(config_in(dir, not_executable),
                                  [](KeyringTool& tool) { return tool.list_keys(); });
    EXPECT_EQ(failure_of<keyring_failure::StartFailed>(refused).error,
              std::errc::permission_denied);
}

TEST(KeyringToolFailures, ExitStatusCarriesStatusAndStandardError)
{
    TempDir dir;
    // Writes to both streams, to show that the failure carries standard error and not the listing.
    const std::string tool = script_in(dir, "fails",
                                       "echo 'listing...'\necho 'something broke' >&2\n"
                                       "echo 'for good' >&2\nexit 3\n");
    const auto outcome =
        run_tool(config_in(dir, tool), [](KeyringTool& tool) { return tool.list_keys(); });
    const auto& exit = failure_of<keyring_failure::ExitStatus>(outcome);
    EXPECT_EQ(exit.status, 3);
    EXPECT_EQ(exit.stderr_text, "something broke\nfor good\n");
    // The record above keeps the text as written, while the message trims it and turns the inner
    // newline into a space.
    EXPECT_EQ(failure_message(outcome.error()),
              "pacman-key exited with status 3: something broke for good");

    // The shell kills itself, so there is no exit status to pass on; exit_status_of makes it 128 +
    // 9 = 137.
    const std::string killed = script_in(dir, "killed", "kill -KILL $$\n");
    const auto signalled =
        run_tool(config_in(dir, killed), [](KeyringTool& tool) { return tool.list_keys(); });
    EXPECT_EQ(failure_of<keyring_failure::ExitStatus>(signalled).status, 128 + SIGKILL);
}

TEST(KeyringToolFailures, ArgumentsAreFixedAndTheLocaleIsC)
{
    TempDir dir;
    // Prints its arguments, one a line, and LC_ALL to standard error, then exits with 1, because
    // an ExitStatus failure carries that text back to the test.
    const std::string tool =
        script_in(dir, "args", "printf '%s\\n' \"$@\" \"LC_ALL=$LC_ALL\" >&2\nexit 1\n");
    const auto config = config_in(dir, tool);
    const auto outcome = run_tool(config, [](KeyringTool& tool) {
        return tool.refresh_keys({}, std::nullopt, CancellationToken(),
                                 {"0xDEADBEEF", "F99FFE0FEAE999BD"});
    });
    // The configuration comes first, then the operation, then "--" and the operands as given: the
    // 0x prefix is allowed for in the check but not removed.
    EXPECT_EQ(failure_of<keyring_failure::ExitStatus>(outcome).stderr_text,
              "--config\n" + config.pacman_conf + "\n--gpgdir\n" + config.gpg_dir +
                  "\n--refresh-keys\n--\n0xDEADBEEF\nF99FFE0FEAE999BD\nLC_ALL=C.UTF-8\n");
}

TEST(KeyringToolFailures, InvalidOperandsNeverReachTheTool)
{
    TempDir dir;
    // $0 is the script's own path, so any run would leave a marker file beside it.
    const std::string tool = script_in(dir, "ran", "touch \"$0.ran\"\n");
    const auto config = config_in(dir, tool);
    const auto bad_id = run_tool(config, [](KeyringTool& tool) {
        return tool.refresh_keys({}, std::nullopt, CancellationToken(), {"--keyserver"});
    });
    EXPECT_EQ(failure_of<keyring_failure::InvalidKeyId>(bad_id).key_id, "--keyserver");
    EXPECT_EQ(failure_message(bad_id.error()),
              "invalid key id '--keyserver': a key id is made of hexadecimal digits");

    // The leading '.' is enough for a refusal. Names are checked before --init runs, so neither of
    // the two steps may leave a marker.
    const auto bad_name = run_tool(config, [](KeyringTool& tool) {
        return tool.init_keyring(CancellationToken(), {}, {"../../tmp/evil"});
    });
    EXPECT_EQ(failure_of<keyring_failure::InvalidKeyringName>(bad_name).name, "../../tmp/evil");
    EXPECT_FALSE(fs::exists(tool + ".ran"));
}

// What pacman-key itself refuses, on a real GnuPG home.
TEST(KeyringToolFailures, RealToolRefusals)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "pacman-key initialises and refreshes a keyring only for root";
    TempDir dir;
    const auto config = config_in(dir);
    // The GnuPG home is still empty. The tool's complaint about it on standard error is what
    // recognised_failure turns into NotInitialised.
    const auto uninitialised = run_tool(config, [](KeyringTool& tool) { return tool.list_keys(); });
    failure_of<keyring_failure::NotInitialised>(uninitialised);
    EXPECT_EQ(failure_message(uninitialised.error()),
              "the keyring is not initialised (run keyring-init)");

    // An empty keyring: a key ring without keys and a trust database.
    write_file(fs::path(config.gpg_dir) / "pubring.gpg", "");
    // ASSERT, because without this keyring state the checks that follow would say nothing about
    // the tool.
    ASSERT_EQ(std::system(("gpg --homedir '" + config.gpg_dir +
                           "' --batch --update-trustdb >/dev/null 2>&1")
                              .c_str()),
              0);
    // A keyring without keys is a success with an empty vector, not a failure.
    const auto empty = run_tool(config, [](KeyringTool& tool) { return tool.list_keys(); });
    ASSERT_TRUE(empty.has_value()) << failure_message(empty.error());
    EXPECT_TRUE(empty->empty());

    // The id in the failure is cut out of the tool's message, not copied from the operand, so this
    // checks that parsing too.
    const auto unknown = run_tool(config, [](KeyringTool& tool) {
        return tool.refresh_keys({}, std::nullopt, CancellationToken(), {"DEADBEEFDEADBEEF"});
    });
    EXPECT_EQ(failure_of<keyring_failure::KeyNotFound>(unknown).key_id, "DEADBEEFDEADBEEF");
    EXPECT_EQ(failure_message(unknown.error()), "key DEADBEEFDEADBEEF is not in the keyring");

    // A keyring name that is well formed but not installed: the tool initialises, then refuses.
    std::vector<std::string> lines;
    // Both steps of init_keyring report to the same callback, so `lines` gathers the output of
    // --init and then of --populate.
    const auto no_keyring = run_tool(config, [&](KeyringTool& tool) {
        return tool.init_keyring(
            CancellationToken(),
            [&](OutputStream, std::string_view line) { lines.emplace_back(line); },
            {"no-such-keyring"});
    });
    const auto& name = failure_of<keyring_failure::InvalidKeyringName>(no_keyring);
    EXPECT_EQ(name.name, "no-such-keyring");
    EXPECT_EQ(failure_message(no_keyring.error()),
              "invalid keyring name 'no-such-keyring': no such keyring is installed");
    // The complaint that became the failure value is still handed to the callback as an ordinary
    // line.
    EXPECT_NE(std::ranges::find(lines, "==> ERROR: The keyring file "
                                       "/usr/share/keyrings/no-such-keyring.gpg does not exist."),
              lines.end());
}

TEST(KeyringToolFailures, PermissionDeniedFromTheToolsRefusal)
{
    TempDir dir;
    // pacman-key's own words when it is not run as root.
    const std::string tool = script_in(
        dir, "refuses",
        "echo '==> ERROR: pacman-key needs to be run as root for this operation.' >&2\nexit 1\n");
    // The script's exit status 1 matters: known complaints are looked for only when the status is
    // not 0.
    const auto outcome = run_tool(config_in(dir, tool), [](KeyringTool& tool) {
        return tool.init_keyring(CancellationToken(), {});
    });
    failure_of<keyring_failure::PermissionDenied>(outcome);
    EXPECT_EQ(failure_message(outcome.error()),
              "permission denied: pacman-key needs root for this operation");
}

// A tool that never ends and started children of its own: the pids go to `pids`.
std::string never_ending_tool(const TempDir& dir)
{
    // The first child dies of SIGTERM. The second ignores it, and its sleep inherits that, so it
    // takes a SIGKILL. Both pids are written before "started" is printed, so whoever sees that
    // line can rely on the file.
    return script_in(dir, "hangs",
                     "sleep 1000 & echo $! >> \"$0.pids\"\n"
                     "(trap '' TERM; sleep 1000) & echo $! >> \"$0.pids\"\n"
                     "echo started\n"
                     "while :; do sleep 1; done\n");
}

TEST(KeyringToolFailures, CancelledEndsAndReapsTheWholeGroup)
{
    TempDir dir;
    const std::string tool = never_ending_tool(dir);
    asio::io_context runtime;
    KeyringTool keyring(runtime.get_executor(), config_in(dir, tool));
    // init_keyring gets a copy of the token. Copies share one state, so cancelling this one
    // reaches the running operation.
    CancellationToken token;
    std::optional<KeyringResult<>> outcome;
    asio::co_spawn(runtime,
                   keyring.init_keyring(token,
                                        [&](OutputStream, std::string_view line) {
                                            // Cancelled from the tool's own output, so that
                                            // the children surely exist by now.
                                            if (line == "started")
                                                token.cancel();
                                        }),
                   [&](std::exception_ptr, KeyringResult<> value) { outcome = std::move(value); });
    runtime.run();
    ASSERT_TRUE(outcome.has_value());
    failure_of<keyring_failure::Cancelled>(*outcome);
    // With an empty pid file the next check would pass without having tested anything.
    EXPECT_EQ(read_file(tool + ".pids").empty(), false);
    // Zombies count as survivors, so signalling the group is not enough; its processes must have
    // been reaped as well.
    EXPECT_EQ(surviving(tool + ".pids"), std::vector<pid_t>{});

    // A token cancelled beforehand starts nothing.
    const auto early = run_tool(config_in(dir, tool),
                                [&](KeyringTool& tool) { return tool.init_keyring(token, {}); });
    // The token stays cancelled for good, and run looks at it before it opens a pipe or launches
    // the script.
    failure_of<keyring_failure::Cancelled>(early);
}

TEST(KeyringToolFailures, TimedOutCarriesTheLimit)
{
    TempDir dir;
    const std::string tool = never_ending_tool(dir);
    // A steady clock, so that a change of the system time cannot upset the bound below.
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = run_tool(config_in(dir, tool), [](KeyringTool& tool) {
        return tool.refresh_keys({}, 1s, CancellationToken());
    });
    // This is the limit that was given, not the time that passed.
    EXPECT_EQ(failure_of<keyring_failure::TimedOut>(outcome).limit_seconds, 1u);
    EXPECT_EQ(failure_message(outcome.error()), "pacman-key did not finish within 1 seconds");
    EXPECT_EQ(surviving(tool + ".pids"), std::vector<pid_t>{});
    // Well short of the children's 1000 seconds: the limit, then the grace for SIGTERM.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// A tool that exits at once but leaves a child holding its output open: the operation ends
// with the tool, and the child goes with it.
TEST(KeyringToolFailures, LeftoverChildrenDoNotHoldTheOperation)
{
    TempDir dir;
    // The background sleep inherits the script's standard output. If the group were not killed
    // once the script exits, the pipe would stay open and the reader would wait out the 1000
    // seconds.
    const std::string tool =
        script_in(dir, "leaves", "sleep 1000 & echo $! >> \"$0.pids\"\necho done\nexit 0\n");
    std::vector<std::string> lines;
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = run_tool(config_in(dir, tool), [&](KeyringTool& tool) {
        return tool.refresh_keys(
            [&](OutputStream, std::string_view line) { lines.emplace_back(line); }, std::nullopt,
            CancellationToken());
    });
    // Killing the leftover child does not count against the operation: the result follows the
    // script's own status, 0.
    EXPECT_TRUE(outcome.has_value());
    EXPECT_EQ(lines, std::vector<std::string>{"done"});
    EXPECT_EQ(surviving(tool + ".pids"), std::vector<pid_t>{});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST(KeyringToolFailures, ProgressGetsEveryLineOfBothStreams)
{
    TempDir dir;
    // Both streams end in text without a newline, and standard output has an empty line inside,
    // the cases in which splitting into lines could lose something.
    const std::string tool = script_in(
        dir, "talks", "echo one; echo two >&2; printf 'three\\n\\nfour'; printf 'five' >&2\n");
    // The callback's string_view points into the reader's buffer, so each line is copied into a
    // string here.
    std::vector<std::pair<OutputStream, std::string>> lines;
    const auto outcome = run_tool(config_in(dir, tool), [&](KeyringTool& tool) {
        return tool.refresh_keys(
            [&](OutputStream stream, std::string_view line) { lines.emplace_back(stream, line); },
            std::nullopt, CancellationToken());
    });
    EXPECT_TRUE(outcome.has_value());
    std::vector<std::string> out;
    std::vector<std::string> err;
    // The two pipes are read independently, so the order between the streams is not fixed; within
    // one stream it is.
    for (const auto& [stream, line] : lines)
        (stream == OutputStream::out ? out : err).push_back(line);
    EXPECT_EQ(out, (std::vector<std::string>{"one", "three", "", "four"}));
    EXPECT_EQ(err, (std::vector<std::string>{"two", "five"}));
}

// No descriptor left for the standard-error pipe: the failure says so, and nothing runs.
TEST(KeyringToolFailures, StderrUnavailable)
{
    TempDir dir;
    const std::string tool = script_in(dir, "ran", "touch \"$0.ran\"\n");
    const auto config = config_in(dir, tool);
    asio::io_context runtime;
    KeyringTool keyring(runtime.get_executor(), config);
    std::optional<KeyringResult<std::vector<ListedKey>>> outcome;
    // The runtime's reactor is made on first use and needs descriptors of its own.
    {
        asio::readable_pipe warm_up(runtime);
    }
    // Kept for restoring: the limit applies to the whole test process, not just to this test.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Fill the table up to exactly two free descriptors: one pipe's worth, the standard
    // output's; the standard error's pipe is the first thing that fails.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit low = saved;
    // Leaves at most 64 slots from the lowest free one up, so the loop below ends after few opens
    // even where the inherited limit is large.
    low.rlim_cur = static_cast<rlim_t>(lowest_free) + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY))
        fillers.push_back(fd);
    // The next lines give two descriptors back, so at least two must have been opened.
    ASSERT_GE(fillers.size(), 2u);
    ::close(fillers.back());
    fillers.pop_back();
    ::close(fillers.back());
    fillers.pop_back();
    // The output pipe takes the two free descriptors, so connecting the second pipe fails before
    // the launcher is reached.
    asio::co_spawn(runtime, keyring.list_keys(),
                   [&](std::exception_ptr, KeyringResult<std::vector<ListedKey>> value) {
                       outcome = std::move(value);
                   });
    runtime.run();
    // Descriptors and limit are put back before the checks, so that these and later tests run with
    // a normal table.
    for (const int fd : fillers)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(outcome.has_value());
    failure_of<keyring_failure::StderrUnavailable>(*outcome);
    EXPECT_EQ(failure_message(outcome->error()), "cannot capture the standard error of pacman-key");
    EXPECT_FALSE(fs::exists(tool + ".ran"));
}

} // namespace
} // namespace larkspur
