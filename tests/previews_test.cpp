// Previews as a plain user and beside pacman: every preflight prepares without the database
// lock, so a user who may read the system gets root's document, and pacman running at the same
// time never finds the lock taken by one; a lock already there fails a preflight with the lock's
// message; a file the user may not read is named.

#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"
#include "stream_check.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::PackageSpec;
using fixture::Reason;

constexpr const char* k_plain_uid = "65534";

// The programs, copied where another user can reach them (the build tree may lie in a directory
// only its owner enters), each run with a query-index directory of its own.
class Programs {
public:
    Programs() : m_dir("larkspur-programs")
    {
        fs::permissions(m_dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
        for (const char* program : {LARKSPUR_BACKEND_PATH, LARKSPUR_FULL_BACKEND_PATH})
            fs::copy_file(program, m_dir.path() / fs::path(program).filename());
        fs::copy_file(LARKSPUR_LSAN_SUPPRESSIONS, m_dir.path() / "lsan.supp");
        for (const char* cache : {"root-cache", "user-cache"}) {
            // Each user's own, writable by nobody else: an index directory others may write
            // is not used.
            fs::create_directory(m_dir.path() / cache);
            if (std::string_view(cache) == "user-cache" &&
                ::chown((m_dir.path() / cache).c_str(), 65534, 65534) != 0)
                ADD_FAILURE() << "cannot hand the user's cache directory to the plain user";
        }
    }

    // As root, or (`as_plain_user`) as uid 65534 with no groups.
    fixture::RunResult run(const fixture::System& system, const std::vector<std::string>& operands,
                           bool as_plain_user) const
    {
        std::vector<std::string> argv;
        if (as_plain_user)
            argv = {"setpriv", std::string("--reuid=") + k_plain_uid,
                    std::string("--regid=") + k_plain_uid, "--clear-groups", "--"};
        argv.push_back((m_dir.path() / "larkspur-backend").string());
        argv.insert(argv.end(), operands.begin(), operands.end());
        return fixture::run_process(
            argv, {{"LARKSPUR_CONFIG", system.settings_file().string()},
                   {"LARKSPUR_CACHE_DIR",
                    (m_dir.path() / (as_plain_user ? "user-cache" : "root-cache")).string()},
                   {"HOME", m_dir.path().string()},
                   {"LSAN_OPTIONS", "suppressions=" + (m_dir.path() / "lsan.supp").string() +
                                        ":print_suppressions=0"}});
    }

private:
    fixture::TempDir m_dir;
};

// The fixture root is its creator's alone; another user needs to get in and read it, as on a
// real system where everything the user reads is root's and world-readable.
void open_root_for_others(const fixture::System& system)
{
    fs::permissions(system.root(),
                    fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                        fs::perms::group_exec,
                    fs::perm_options::add);
}

const PackageSpec k_hello_1{
    .name = "hello", .version = "1.0-1", .contents = {{"usr/bin/hello", "hello 1.0\n"}}};
const PackageSpec k_hello_2{
    .name = "hello", .version = "2.0-1", .contents = {{"usr/bin/hello", "hello 2.0\n"}}};

// Something for each preflight to show: an upgrade held back (tool), packages to install that
// ask for a provider and conflict with an installed one, an orphan, a cached older version, and a
// history group (hello's upgrade) to undo.
fixture::System previews_system()
{
    PackageSpec installed_hello = k_hello_1;
    installed_hello.reason = Reason::dependency;
    auto system =
        fixture::SystemBuilder()
            .installed(installed_hello)
            .installed({.name = "needs-hello", .version = "1-1", .depends = {"hello"}})
            .installed({.name = "tool", .version = "1-1"})
            .installed({.name = "oldfmt", .version = "1-1"})
            .installed({.name = "lonely", .version = "1-1", .reason = Reason::dependency})
            .repo(
                {.name = "core",
                 .packages = {k_hello_2,
                              {.name = "needs-hello", .version = "1-1", .depends = {"hello"}},
                              {.name = "tool", .version = "2-1"},
                              {.name = "app", .version = "1-1", .depends = {"backend-api"}},
                              {.name = "backend-a", .version = "1-1", .provides = {"backend-api"}},
                              {.name = "backend-b", .version = "1-1", .provides = {"backend-api"}},
                              {.name = "newfmt",
                               .version = "1-1",
                               .conflicts = {"oldfmt"},
                               .replaces = {"oldfmt"}}},
                 .package_files = true})
            .build();
    fixture::copy_package_file(k_hello_1, {system.cache_dir()});
    // hello's upgrade, as root: the history group the undo preview reverses.
    const auto upgraded = fixture::run_backend(system, {"install", "hello"});
    EXPECT_EQ(upgraded.exit_code, 0) << upgraded.out << upgraded.err;
    open_root_for_others(system);
    return system;
}

std::string newest_group_id(const fixture::System& system)
{
    const auto run = fixture::run_backend(system, {"history-groups", "0", "1"});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    return fixture::text_of(
        fixture::parse_object(run.out).at("groups").as_array().at(0).as_object().at("id"));
}

// Every preflight that prepares a transaction, with operands that give it something to show.
std::vector<std::vector<std::string>> transaction_previews(const std::string& group_id)
{
    return {
        {"preflight-upgrade"},
        {"preflight-install", "app,newfmt"},
        {"preflight-remove", "needs-hello"},
        {"preflight-downgrade", "hello", "1.0-1"},
        {"preflight-remove-orphans"},
        {"preflight-undo", group_id},
    };
}

TEST(Previews, APlainUserGetsRootsAnswersAndNoPreviewTouchesTheLock)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own the system and to become another user";
    const auto system = previews_system();
    const Programs programs;
    auto commands = transaction_previews(newest_group_id(system));
    const std::vector<std::vector<std::string>> others = {
        {"preflight-clean-cache"},
        {"preflight-set-reason", "tool", "dependency"},
        {"list-installed"},
        {"package-info", "hello"},
        {"search", "hello"},
        {"sync-info", "hello"},
        {"check-updates"},
        {"list-orphans"},
        {"list-cache"},
        {"cached-versions"},
        {"dependency-graph", "needs-hello"},
        {"history"},
        {"history-groups"},
        {"scheduled-runs"},
        {"required-by", "hello"},
        {"file-owner", (system.root() / "usr/bin/hello").string()},
        {"package-files", "hello"},
        {"check-files"},
        {"list-pacnew"},
        {"settings"},
        {"version"},
    };
    commands.insert(commands.end(), others.begin(), others.end());
    const std::string before = fixture::db_snapshot(system);
    for (const auto& operands : commands) {
        SCOPED_TRACE(operands.front());
        const auto root = programs.run(system, operands, false);
        EXPECT_EQ(root.exit_code, 0) << root.out << root.err;
        EXPECT_FALSE(root.out.starts_with("{\"error\"")) << root.out;
        // Twice as the user: once from the programs as they are, once with the query index
        // the first run may have written.
        for (int round = 0; round < 2; ++round) {
            const auto user = programs.run(system, operands, true);
            EXPECT_EQ(user.exit_code, root.exit_code) << user.err;
            EXPECT_EQ(user.out, root.out);
        }
        EXPECT_FALSE(fixture::lock_exists(system));
    }
    // A preview is something to look at: the previews showed what they should.
    const auto install = programs.run(system, {"preflight-install", "app,newfmt"}, true);
    const auto document = fixture::parse_object(install.out);
    EXPECT_EQ(document.at("providers").as_array().size(), 1U) << install.out;
    EXPECT_EQ(document.at("conflicts").as_array().size(), 1U) << install.out;
    EXPECT_EQ(fixture::db_snapshot(system), before);
}

TEST(Previews, ALockThereAtTheStartFailsEachWithTheLocksMessageAndStays)
{
    const auto system = previews_system();
    const Programs programs;
    const fs::path lock = system.db_path() / "db.lck";
    fixture::write_file(lock, "");
    const std::string before = fixture::db_snapshot(system);
    const std::string expected =
        "{\"error\":\"starting the transaction: unable to lock database: " + lock.string() +
        " exists; another package manager may be running. If you're sure none is running, you "
        "can remove " +
        lock.string() + "\"}\n";
    for (const auto& operands : transaction_previews(newest_group_id(system))) {
        SCOPED_TRACE(operands.front());
        for (const bool as_plain_user : {false, true}) {
            if (as_plain_user && ::geteuid() != 0)
                continue;
            const auto run = programs.run(system, operands, as_plain_user);
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(run.out, expected);
            EXPECT_TRUE(fs::exists(lock));
        }
    }
    EXPECT_EQ(fixture::db_snapshot(system), before);
}

// Each file a preview reads, made unreadable to the user in turn: the error names it. Root, who
// reads everything, is not stopped.
TEST(Previews, AFileThePlainUserMayNotReadIsNamed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own the system and to become another user";
    const auto system = previews_system();
    const Programs programs;
    struct Case {
        fs::path path;
        fs::perms closed;
    };
    const Case cases[] = {
        {system.sync_db_file("core"), fs::perms::owner_read | fs::perms::owner_write},
        {system.local_db() / "needs-hello-1-1" / "desc", fs::perms::owner_read},
        {system.local_db() / "tool-1-1", fs::perms::owner_all},
        {system.local_db(), fs::perms::owner_all},
        {system.cache_dir(), fs::perms::owner_all},
    };
    const auto commands = transaction_previews(newest_group_id(system));
    for (const auto& test : cases) {
        SCOPED_TRACE(test.path);
        const fs::perms open = fs::status(test.path).permissions();
        fs::permissions(test.path, test.closed);
        for (const auto& operands : commands) {
            SCOPED_TRACE(operands.front());
            const auto user = programs.run(system, operands, true);
            EXPECT_EQ(user.exit_code, 1);
            EXPECT_EQ(user.out,
                      "{\"error\":\"reading '" + test.path.string() + "': Permission denied\"}\n");
        }
        const auto root = programs.run(system, commands.front(), false);
        EXPECT_EQ(root.exit_code, 0) << root.out;
        fs::permissions(test.path, open);
    }
}

// The lock files created in `dir` while `work` runs, seen with inotify.
int lock_files_created_during(const fs::path& dir, const std::function<void()>& work)
{
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_CREATE), 0);
    work();
    int created = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && std::string(event->name) == "db.lck")
                ++created;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(fd);
    return created;
}

TEST(Previews, PacmanBesidePreviewsInALoopNeverFindsTheLockTaken)
{
    const auto system = previews_system();
    const Programs programs;
    const auto previews = transaction_previews(newest_group_id(system));

    // Alone, as root: not one preview creates the lock file.
    const int created = lock_files_created_during(system.db_path(), [&] {
        for (int round = 0; round < 3; ++round)
            for (const auto& operands : previews) {
                const auto run = programs.run(system, operands, false);
                EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
            }
    });
    EXPECT_EQ(created, 0);

    // Beside pacman installing and removing a package over and over.
    std::atomic<bool> done = false;
    std::atomic<int> previews_run = 0;
    std::thread looping([&] {
        for (std::size_t i = 0; !done; ++i) {
            (void)programs.run(system, previews[i % previews.size()], false);
            ++previews_run;
        }
    });
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        for (const std::vector<std::string>& operands :
             {std::vector<std::string>{"-S", "--noconfirm", "tool"},
              std::vector<std::string>{"-R", "--noconfirm", "needs-hello"},
              std::vector<std::string>{"-S", "--noconfirm", "needs-hello"}}) {
            const auto pacman = fixture::run_pacman(system, operands);
            EXPECT_EQ(pacman.exit_code, 0) << pacman.err;
            EXPECT_EQ(pacman.err.find("unable to lock database"), std::string::npos) << pacman.err;
        }
    }
    done = true;
    looping.join();
    EXPECT_GT(previews_run.load(), 0);
    EXPECT_FALSE(fixture::lock_exists(system));
}

} // namespace
} // namespace larkspur
