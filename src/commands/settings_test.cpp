// The settings commands run as the real program: their replies, the checks on the name, the
// ignored packages reaching the update check, and the settings file under concurrent changes
// and under processes killed half-way.

#include "settings.hpp"

#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

// Runs the built back end as a child process on a system made by the fixture builder, then
// compares its exit status, its output and the settings file on disk with what is expected. The
// steps of a test share one system, so what one run leaves in the file is where the next one
// starts. Most runs go through fixture::run_backend, which hands back the finished result. The
// kill test needs the process id while the change is still under way, so it spawns the program
// itself with start_backend, and both it and the concurrency test read the list back from the file
// with ignored_in instead of trusting a reply.
extern char** environ;

namespace larkspur {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ignored_in(const fs::path& settings_file)
{
    std::vector<std::string> names;
    // The parsed value is a temporary, so the object is kept by value: a reference into it would
    // dangle after this statement.
    const auto document = boost::json::parse(fixture::read_file(settings_file)).as_object();
    // A file that no change has reached yet has no list: the program reads that as empty.
    const auto* list = document.if_contains("ignored_packages");
    if (list == nullptr)
        return names;
    for (const auto& name : list->as_array())
        names.emplace_back(name.as_string());
    return names;
}

// The whole reply expected on standard output, byte for byte, so key order counts and a new or
// changed default has to be entered here too. `ignored` is JSON text pasted in as it is, such as
// ["linux"], not a single name.
std::string defaults_after(const fixture::System& system, const std::string& ignored)
{
    return R"({"ignored_packages":)" + ignored + R"(,"pacman_conf":")" +
           system.pacman_conf().string() +
           R"(","mirrorlist":"/etc/pacman.d/mirrorlist",)"
           R"("mirror_status_url":"https://archlinux.org/mirrors/status/json/",)"
           R"("news_url":"https://archlinux.org/feeds/news/",)"
           R"("security_tracker_url":"https://security.archlinux.org/all.json",)"
           R"("scheduled_log":"/var/log/larkspur-backend/scheduled-runs.jsonl",)"
           R"("pacman_key":)" +
           boost::json::serialize(boost::json::string(Settings{}.pacman_key)) +
           R"(,"http_timeout_seconds":20,"keyring_watchdog_seconds":600,)"
           R"("keyring_refresh_timeout_seconds":300,"query_index":"on",)"
           R"("mirror_max_behind_hours":6,)"
           R"("aur_url":"https://aur.archlinux.org",)"
           R"("archive_url":"https://archive.archlinux.org/packages/"})"
           "\n";
}

// The steps build on each other: each expected list is the result of all the steps before it, so
// one cannot be moved or dropped alone. Adding "linux" twice keeps one entry, and removing "linux"
// leaves "linux-*", because a removal compares the text of the entry and does not match it as a
// glob.
TEST(SettingsCommands, RepliesAndTheFileAfterEachChange)
{
    // A key that the replies do not show: the file must still hold it after the changes.
    const auto system = fixture::SystemBuilder().setting("frontend", R"({"theme":"dark"})").build();
    struct Step {
        std::vector<std::string> operands;
        std::string ignored; // in the reply and the file after the step
    };
    const std::vector<Step> steps = {
        {{"settings"}, "[]"},
        {{"add-ignored", "linux"}, R"(["linux"])"},
        {{"add-ignored", "linux-*"}, R"(["linux","linux-*"])"},
        {{"add-ignored", "linux"}, R"(["linux","linux-*"])"},
        {{"remove-ignored", "not-there"}, R"(["linux","linux-*"])"},
        {{"add-ignored", "firefox"}, R"(["linux","linux-*","firefox"])"},
        {{"remove-ignored", "linux"}, R"(["linux-*","firefox"])"},
        {{"settings"}, R"(["linux-*","firefox"])"},
    };
    for (const auto& step : steps) {
        const auto run = fixture::run_backend(system, step.operands);
        EXPECT_EQ(run.exit_code, 0) << step.operands[0] << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, defaults_after(system, step.ignored)) << step.operands[0];
    }
    // The file keeps what it had, gains the list as its last key and is indented by four spaces.
    // Defaults that appear in the replies are not written into it.
    EXPECT_EQ(fixture::read_file(system.settings_file()), "{\n"
                                                          "    \"pacman_conf\": \"" +
                                                              system.pacman_conf().string() +
                                                              "\",\n"
                                                              "    \"frontend\": {\n"
                                                              "        \"theme\": \"dark\"\n"
                                                              "    },\n"
                                                              "    \"ignored_packages\": [\n"
                                                              "        \"linux-*\",\n"
                                                              "        \"firefox\"\n"
                                                              "    ]\n"
                                                              "}\n");
}

TEST(SettingsCommands, BadNamesAndBrokenFilesChangeNothing)
{
    const auto system = fixture::SystemBuilder().setting("ignored_packages", R"(["a"])").build();
    const std::string before = fixture::read_file(system.settings_file());
    // Bad operands end with status 2, while the unreadable settings further down end with 1. The
    // 257 letters are one byte over the limit of 256, and the two bytes \xc3\xa9 are one UTF-8
    // letter, which the message must repeat whole.
    const struct {
        std::vector<std::string> operands;
        int exit_code;
        std::string message;
    } cases[] = {
        {{"add-ignored"}, 2, "missing operand: package name"},
        {{"remove-ignored"}, 2, "missing operand: package name"},
        {{"add-ignored", ""}, 2, "package name must not be empty"},
        {{"add-ignored", std::string(257, 'a')}, 2, "package name is too long (at most 256 bytes)"},
        {{"add-ignored", "two words"},
         2,
         "invalid package name 'two words': only letters, digits, @ . _ + - and the glob "
         "characters * ? [ ] ! are allowed"},
        {{"add-ignored", "line\nbreak"},
         2,
         "invalid package name 'line\nbreak': only letters, digits, @ . _ + - and the glob "
         "characters * ? [ ] ! are allowed"},
        {{"add-ignored", "caf\xc3\xa9"},
         2,
         "invalid package name 'caf\xc3\xa9': only letters, digits, @ . _ + - and the glob "
         "characters * ? [ ] ! are allowed"},
        {{"add-ignored", "a,b"},
         2,
         "invalid package name 'a,b': only letters, digits, @ . _ + - and the glob characters "
         "* ? [ ] ! are allowed"},
    };
    for (const auto& test : cases) {
        const auto run = fixture::run_backend(system, test.operands);
        EXPECT_EQ(run.exit_code, test.exit_code) << test.message;
        // Standard error's copy stays on one line.
        std::string printable = test.message;
        // Replaces the first newline only, which is enough because no message in the table has
        // more than one.
        if (const auto at = printable.find('\n'); at != std::string::npos)
            printable.replace(at, 1, "\\n");
        EXPECT_EQ(run.err, "larkspur-backend: " + printable + "\n");
        EXPECT_EQ(fixture::read_file(system.settings_file()), before) << test.message;
    }

    // Valid JSON with a wrong type in a key that neither change touches: the number is a string.
    // The commands must refuse the whole file, even though "a" is in the list and could be
    // removed.
    const std::string broken = R"({"ignored_packages": ["a"], "http_timeout_seconds": "20"})";
    fixture::write_file(system.settings_file(), broken);
    for (const std::string word : {"add-ignored", "remove-ignored", "settings"}) {
        // settings takes no operand.
        const auto run =
            fixture::run_backend(system, word == "settings" ? std::vector<std::string>{word}
                                                            : std::vector<std::string>{word, "a"});
        EXPECT_EQ(run.exit_code, 1) << word;
        // This failure is a JSON object on standard output, unlike the operand errors above, which
        // are checked on standard error.
        EXPECT_EQ(run.out, "{\"error\":\"reading settings file '" +
                               system.settings_file().string() +
                               "': key 'http_timeout_seconds': expected an integer\"}\n")
            << word;
        EXPECT_EQ(fixture::read_file(system.settings_file()), broken) << word;
    }
}

TEST(SettingsCommands, IgnoredPackagesReachTheUpdateCheck)
{
    const auto system = fixture::SystemBuilder()
                            .installed({.name = "foo", .version = "1-1"})
                            .installed({.name = "bar", .version = "1-1"})
                            .repo({.name = "core",
                                   .packages = {{.name = "foo", .version = "2-1"},
                                                {.name = "bar", .version = "2-1"}}})
                            .build();
    // Gives the names the update check offers; the expected lists below are in alphabetical order,
    // not in the repository's.
    const auto updated = [&] {
        const auto run = fixture::run_backend(system, {"check-updates"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return fixture::field_of_each(fixture::parse_object(run.out), "updates", "name");
    };
    // The baseline: both packages have an update, so a name missing later is missing because of
    // the pattern.
    EXPECT_EQ(updated(), (std::vector<std::string>{"bar", "foo"}));
    // "fo?" matches foo but not bar, which shows that the entry works as a glob. A failed change
    // would make the next check meaningless, hence the assertion.
    ASSERT_EQ(fixture::run_backend(system, {"add-ignored", "fo?"}).exit_code, 0);
    EXPECT_EQ(updated(), std::vector<std::string>{"bar"});
    ASSERT_EQ(fixture::run_backend(system, {"remove-ignored", "fo?"}).exit_code, 0);
    EXPECT_EQ(updated(), (std::vector<std::string>{"bar", "foo"}));
}

TEST(SettingsFile, ConcurrentChangesAreNotLost)
{
    const auto system = fixture::SystemBuilder().build();
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i)
        names.push_back("package-" + std::to_string(i));
    // Rounds 0 and 2 add all ten names and round 1 removes them, on the same file, so the last
    // round starts from a list that was emptied.
    for (int round = 0; round < 3; ++round) {
        // Sized before the threads start: each one writes only its own element and the vector
        // never moves, so no lock is needed.
        std::vector<fixture::RunResult> runs(names.size());
        std::vector<std::thread> threads;
        // `i` is captured by value because the loop goes on changing it; the references stay valid
        // since the threads are joined within the round.
        for (std::size_t i = 0; i < names.size(); ++i)
            threads.emplace_back([&, i] {
                runs[i] = fixture::run_backend(
                    system, {round % 2 == 0 ? "add-ignored" : "remove-ignored", names[i]});
            });
        for (auto& thread : threads)
            thread.join();
        for (const auto& run : runs)
            EXPECT_EQ(run.exit_code, 0) << run.err;
        const auto ignored = ignored_in(system.settings_file());
        if (round % 2 == 0) {
            // Compared as sets because the order in which the processes get their turn is open.
            // The size check after it catches a name written twice, which a set would hide.
            EXPECT_EQ(std::set<std::string>(ignored.begin(), ignored.end()),
                      std::set<std::string>(names.begin(), names.end()));
            EXPECT_EQ(ignored.size(), names.size());
        } else {
            EXPECT_EQ(ignored, std::vector<std::string>{});
        }
    }
}

// Starts the back end with its output thrown away, and gives its process id.
pid_t start_backend(const fixture::System& system, const std::vector<std::string>& operands)
{
    std::vector<std::string> strings{LARKSPUR_BACKEND_PATH};
    strings.insert(strings.end(), operands.begin(), operands.end());
    // The pointers are taken only once `strings` is complete: growing it later could move the
    // texts and leave them dangling.
    std::vector<char*> argv;
    for (auto& text : strings)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    // The inherited LARKSPUR_CONFIG is left out of the copy below, so the child finds one value
    // only, that of the test's system.
    std::vector<std::string> environment{"LARKSPUR_CONFIG=" + system.settings_file().string()};
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with("LARKSPUR_CONFIG="))
            environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& text : environment)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, and 0 for success. The caller owns the process
    // started here and must collect it with waitpid.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start the back end");
    return pid;
}

// Names only, so a settings file replaced under the same name makes no difference, while an extra
// temporary file does.
std::set<std::string> entries_of(const fs::path& directory)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// Kills changes at random moments, over the whole of a run: the file is always the one before
// or the one after a change, never anything else.
TEST(SettingsFile, AKilledChangeLeavesTheOldOrTheNewFile)
{
    const auto system = fixture::SystemBuilder().setting("keep", R"("me")").build();
    // A fixed seed gives the same delays in every run; where in the program a signal lands still
    // depends on the machine.
    std::mt19937 random(12345);
    // A sanitizer build starts in some tens of milliseconds: kill from at once to past the end.
    std::uniform_int_distribution<int> delay_us(0, 60000);
    // The list as last seen in the file. Either outcome of a kill is allowed, so it is taken over
    // from the file after each attempt.
    std::vector<std::string> expected;
    for (int attempt = 0; attempt < 60; ++attempt) {
        // A new name each time, so that a change that was made can be told from one that was not.
        const std::string name = "p" + std::to_string(attempt);
        // Attempts 0, 3, 6 and so on get SIGTERM, 20 of the 60; the other 40 get SIGKILL, which a
        // process cannot hold back or handle.
        const int signal = attempt % 3 == 0 ? SIGTERM : SIGKILL;
        // Taken anew for each attempt, so that files left by an earlier SIGKILL are not blamed on
        // this one.
        const auto entries_before = entries_of(system.settings_file().parent_path());
        const pid_t pid = start_backend(system, {"add-ignored", name});
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(pid, signal);
        int status = 0;
        // Until this call the child keeps its process id even if it has already finished, so the
        // signal above cannot reach another process. How it ended is not checked, since a late
        // signal may find the change done.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);

        const auto ignored = ignored_in(system.settings_file()); // throws on a broken file
        auto added = expected;
        added.push_back(name);
        // With p0 in the file and p1 lost, attempt 2 may leave [p0] or [p0, p2], and nothing else.
        EXPECT_TRUE(ignored == expected || ignored == added) << "attempt " << attempt;
        expected = ignored;
        EXPECT_EQ(boost::json::parse(fixture::read_file(system.settings_file())).at("keep"), "me");
        // A termination signal waits for the rename: it leaves no temporary file behind (a
        // SIGKILL can, and those stay from earlier attempts).
        if (signal == SIGTERM) {
            EXPECT_EQ(entries_of(system.settings_file().parent_path()), entries_before)
                << "attempt " << attempt;
        }
    }
}

} // namespace
} // namespace larkspur
