// check-updates-fresh end to end: fixture systems whose file:// repositories have moved ahead of
// the system's sync databases, a hanging HTTP server for the signals, and pacman -Sy on the same
// system as the oracle for what a refresh would have shown.

#include "alpm/compat.hpp"
#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the check-updates-fresh command as a separate process against fixture systems and judges it
// by its exit code, its output, its temporary directory and the system's DBPath. MovedSystem
// supplies the usual setting: it builds a system, ages its sync databases and only then writes
// newer ones to a mirror, an order the tests depend on. run_fresh waits for the process to end;
// spawn_fresh returns at once, so that a signal can be sent while SilentServer keeps the download
// hanging. Where a test has to show that nothing was touched, it compares a snapshot of DBPath
// taken before the run with one taken after it.
extern char** environ;

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::PackageSpec;
using fixture::read_file;
using fixture::RepoSpec;
using fixture::SyncDbState;
using fixture::TempDir;

// Everything under DBPath with its bytes and time, to show that nothing there changed.
std::map<std::string, std::string> snapshot(const fs::path& db_path)
{
    // Comparing two of these maps shows a file that was added, removed or changed, and also one
    // rewritten with the same bytes, because its time differs. Keys are relative to `db_path`.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(db_path)) {
        const std::string key = fs::relative(entry.path(), db_path).string();
        if (entry.is_regular_file()) {
            files[key] = read_file(entry.path()) + "@" +
                         std::to_string(entry.last_write_time().time_since_epoch().count());
        } else {
            // A directory is recorded by its presence alone, without its time, so a file that was
            // created and removed again in between does not show up in the comparison.
            files[key] = "(directory)";
        }
    }
    return files;
}

std::map<std::string, std::string> backend_env(const fixture::System& system, const TempDir& tmp)
{
    // TMPDIR points at a directory that belongs to the test, so whatever tmp.entries() lists after
    // a run was left there by the back end.
    return {{"LARKSPUR_CONFIG", system.settings_file().string()}, {"TMPDIR", tmp.path().string()}};
}

// With a `prefix` (another user's setpriv), the copy of the programs that user can reach.
fixture::RunResult run_fresh(const fixture::System& system, const TempDir& tmp,
                             std::vector<std::string> prefix = {})
{
    // The list is built before insert changes the vector, so prefix.empty() still tells what the
    // caller passed. Without a prefix the command is the back end and its one word; with one, both
    // follow the words of the prefix.
    prefix.insert(prefix.end(), {prefix.empty() ? std::string(LARKSPUR_BACKEND_PATH)
                                                : fixture::backend_for_other_users().string(),
                                 "check-updates-fresh"});
    return fixture::run_process(prefix, backend_env(system, tmp));
}

// The system's sync databases as they were last refreshed, an hour ago.
void age_sync_databases(const fixture::System& system)
{
    // A refresh goes by modification times and skips a database that is not newer than the local
    // copy. The fixture writes both sides moments apart, so without this hour the mirror's files
    // might not count as newer. A repository that was never downloaded has no file here to age.
    for (const auto& entry : fs::directory_iterator(system.db_path() / "sync"))
        fs::last_write_time(entry.path(),
                            fs::last_write_time(entry.path()) - std::chrono::hours(1));
}

// Installed: a 1-1, b 1-1, c 1-1, fresh 1-1 and a foreign package. The system's databases offer
// nothing newer; the mirror now has a 2-1 in core, c 1.1-1 in extra and fresh 3-1 in the
// repository "later", which the system never downloaded.
class MovedSystem {
public:
    explicit MovedSystem(const std::vector<std::string>& option_lines = {})
        : system(build(option_lines))
    {
        // The system's databases are aged before the mirror's are written, so the mirror's files
        // are more than an hour newer.
        age_sync_databases(system);
        // Besides the three updates this offers b at its installed version and "newcomer", which
        // is not installed; neither may show up as an update. The sizes 20 and 7 of a come back as
        // new_size and download_size in k_fresh_document.
        const RepoSpec ahead[] = {
            {.name = "core",
             .packages = {{.name = "a", .version = "2-1", .installed_size = 20, .download_size = 7},
                          {.name = "b", .version = "1-1"},
                          {.name = "newcomer", .version = "1-1"}}},
            {.name = "extra", .packages = {{.name = "c", .version = "1.1-1"}}},
            {.name = "later", .packages = {{.name = "fresh", .version = "3-1"}}},
        };
        for (const auto& repo : ahead) {
            fs::create_directories(mirror.path() / repo.name);
            // The file lands at core/core.db, extra/extra.db and so on, because each repository's
            // server is its own directory and libalpm asks a server for the repository name with
            // ".db" added.
            fixture::write_sync_database(mirror.path() / repo.name / (repo.name + ".db"), repo);
        }
    }

    // Must stay declared before `system`: members are initialized in the order of declaration, and
    // build() already reads mirror.path() for the server addresses.
    TempDir mirror{"larkspur-mirror"};
    fixture::System system;

private:
    fixture::System build(const std::vector<std::string>& option_lines) const
    {
        const auto server = [&](const std::string& repo) {
            return "file://" + (mirror.path() / repo).string();
        };
        fixture::SystemBuilder builder;
        // "foreign" is installed but in no repository. The expected document has neither an update
        // nor a warning for it.
        for (const std::string name : {"a", "b", "c", "fresh", "foreign"})
            builder.installed({.name = name, .version = "1-1"});
        for (const auto& line : option_lines)
            builder.option_line(line);
        builder
            .repo({.name = "core",
                   .packages = {{.name = "a", .version = "1-1"}, {.name = "b", .version = "1-1"}},
                   .servers = {server("core")}})
            .repo({.name = "extra",
                   .packages = {{.name = "c", .version = "1-1"}},
                   .servers = {server("extra")}})
            .repo({.name = "later",
                   .packages = {{.name = "fresh", .version = "1-1"}},
                   .state = SyncDbState::never_downloaded,
                   .servers = {server("later")}});
        return builder.build();
    }
};

// The whole answer for a MovedSystem without extra options, compared byte by byte, so the order of
// fields and packages counts too. Sizes the fixture does not set are 0. The back end ends its
// output with a newline, which the tests add.
constexpr std::string_view k_fresh_document =
    R"({"updates":[)"
    R"({"name":"a","current_version":"1-1","new_version":"2-1","download_size":7,"current_size":0,"new_size":20,"repository":"core"},)"
    R"({"name":"c","current_version":"1-1","new_version":"1.1-1","download_size":0,"current_size":0,"new_size":0,"repository":"extra"},)"
    R"({"name":"fresh","current_version":"1-1","new_version":"3-1","download_size":0,"current_size":0,"new_size":0,"repository":"later"}],)"
    R"("warnings":[]})";

TEST(CheckUpdatesFresh, AnswersFromTheMovedRepositoriesAndLeavesTheSystemAlone)
{
    MovedSystem moved;
    const auto& system = moved.system;
    // pacman is busy with the system meanwhile: its lock does not concern the fresh check.
    std::ofstream(system.db_path() / "db.lck").flush();
    // Taken after the lock file was made, so the comparison also shows that the run left pacman's
    // lock in place.
    const auto before = snapshot(system.db_path());
    const TempDir tmp("larkspur-tmp");

    const auto fresh = run_fresh(system, tmp);
    ASSERT_EQ(fresh.exit_code, 0) << fresh.err << fresh.out;
    EXPECT_EQ(fresh.out, std::string(k_fresh_document) + "\n");
    EXPECT_EQ(fresh.err, "");
    // An empty list means that the run removed the directory it downloaded into.
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
    EXPECT_EQ(snapshot(system.db_path()), before);

    // A second run starts again from the system's (old) databases.
    const auto again = run_fresh(system, tmp);
    // Had the first run changed the system's databases or kept its downloads, this one would start
    // from a different state.
    EXPECT_EQ(again.out, fresh.out);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});

    const auto stale = fixture::run_backend(system, {"check-updates"});
    ASSERT_EQ(stale.exit_code, 0) << stale.err;
    const auto stale_document = fixture::parse_object(stale.out);
    // The system's own copies still have a, b and c at 1-1, the installed versions, so there is
    // nothing to update.
    EXPECT_EQ(stale_document.at("updates").as_array().size(), 0u) << stale.out;
    EXPECT_EQ(stale_document.at("warnings").as_array().size(), 1u) << stale.out; // "later"

    // What pacman sees after refreshing the system itself is what the fresh check saw.
    fs::remove(system.db_path() / "db.lck");
    // The lock had to go first: pacman creates db.lck itself and gives up when it already exists.
    const auto refresh = fixture::run_pacman(system, {"-Sy"});
    ASSERT_EQ(refresh.exit_code, 0) << refresh.err;
    const auto refreshed = fixture::run_backend(system, {"check-updates"});
    // check-updates reads the databases pacman has just downloaded, so the same bytes mean that
    // both ways of refreshing lead to the same answer.
    EXPECT_EQ(refreshed.out, fresh.out);
    const auto query = fixture::run_pacman(system, {"-Qu"});
    EXPECT_EQ(fixture::lines_of(query.out),
              (std::vector<std::string>{"a 1-1 -> 2-1", "c 1-1 -> 1.1-1", "fresh 1-1 -> 3-1"}));
}

// The mirror's database is older than the system's copy: as for pacman -Sy, the copy is up to
// date and nothing is downloaded (the mirror's a 3-1 is never seen).
TEST(CheckUpdatesFresh, AMirrorNotNewerThanTheSystemIsNotDownloaded)
{
    // Three versions of a tell the sources apart: 1-1 is installed, 2-1 is in the system's copy
    // and 3-1 is on the mirror. An answer of 2-1 shows that the copy was used, 3-1 would show a
    // download.
    const TempDir mirror("larkspur-mirror");
    const RepoSpec core{.name = "core",
                        .packages = {{.name = "a", .version = "2-1"}},
                        .servers = {"file://" + mirror.path().string()}};
    const auto system =
        fixture::SystemBuilder().installed({.name = "a", .version = "1-1"}).repo(core).build();
    fixture::write_sync_database(mirror.path() / "core.db",
                                 {.name = "core", .packages = {{.name = "a", .version = "3-1"}}});
    // Written after the system's copy, the mirror's file would be the newer one; its time is
    // therefore set to an hour before that of the copy.
    fs::last_write_time(mirror.path() / "core.db",
                        fs::last_write_time(system.sync_db_file("core")) - std::chrono::hours(1));
    const TempDir tmp("larkspur-tmp");

    const auto fresh = run_fresh(system, tmp);
    ASSERT_EQ(fresh.exit_code, 0) << fresh.err << fresh.out;
    EXPECT_EQ(fresh.out, fixture::run_backend(system, {"check-updates"}).out);
    EXPECT_EQ(fixture::field_of_each(fixture::parse_object(fresh.out), "updates", "new_version"),
              std::vector<std::string>{"2-1"});
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});

    // pacman has to make the same choice: after its own refresh it still offers 2-1, not 3-1.
    ASSERT_EQ(fixture::run_pacman(system, {"-Sy"}).exit_code, 0);
    EXPECT_EQ(fixture::lines_of(fixture::run_pacman(system, {"-Qu"}).out),
              std::vector<std::string>{"a 1-1 -> 2-1"});
}

TEST(CheckUpdatesFresh, IgnoredPackagesAreWarnings)
{
    // c would go from 1-1 to 1.1-1, but as an ignored package it moves from the updates to the
    // warnings, while a and fresh stay where they were.
    MovedSystem moved({"IgnorePkg = c"});
    const TempDir tmp("larkspur-tmp");
    const auto fresh = run_fresh(moved.system, tmp);
    ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
    const auto document = fixture::parse_object(fresh.out);
    EXPECT_EQ(fixture::field_of_each(document, "updates", "name"),
              (std::vector<std::string>{"a", "fresh"}));
    EXPECT_EQ(document.at("warnings"),
              boost::json::array{"ignored update of 'c' 1-1 -> 1.1-1 (IgnorePkg/IgnoreGroup)"});
}

// A failed check leaves no directory behind and changes nothing of the system.
TEST(CheckUpdatesFresh, FailuresChangeNothing)
{
    // Each case damages a working MovedSystem in one way. Only the start of the message is fixed
    // here, so the details after it may differ.
    const struct {
        std::string label;
        std::function<void(MovedSystem&)> break_it;
        std::string message_start;
    } cases[] = {
        {"a repository missing on the mirror",
         [](MovedSystem& moved) { fs::remove(moved.mirror.path() / "extra/extra.db"); },
         "downloading the sync databases: "},
        {"a repository without a server",
         [](MovedSystem& moved) {
             // Appending leaves the existing configuration as it is and adds a repository section
             // that has no Server line.
             std::ofstream(moved.system.pacman_conf(), std::ios::app) << "\n[bare]\n";
         },
         "downloading the sync databases: "},
        {"an unreadable pacman.conf",
         [](MovedSystem& moved) {
             std::ofstream(moved.system.pacman_conf(), std::ios::app) << "\nSigLevel = Bogus\n";
         },
         "reading pacman configuration"},
    };
    for (const auto& c : cases) {
        // A new system for each case, since break_it damages the one it gets.
        MovedSystem moved;
        c.break_it(moved);
        // Taken after the damage, so that only changes made by the run itself can make a
        // difference.
        const auto before = snapshot(moved.system.db_path());
        const TempDir tmp("larkspur-tmp");
        const auto fresh = run_fresh(moved.system, tmp);
        EXPECT_EQ(fresh.exit_code, 1) << c.label << ": " << fresh.out;
        const auto document = fixture::parse_object(fresh.out);
        // A failed run still prints a JSON document, with the message under "error"; standard
        // error repeats that message after the program's name.
        const std::string message(document.at("error").as_string());
        // rfind with position 0 can match only at the very start, so this tests for a prefix.
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.label << ": " << message;
        EXPECT_EQ(fresh.err, "larkspur-backend: " + message + "\n") << c.label;
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{}) << c.label;
        EXPECT_EQ(snapshot(moved.system.db_path()), before) << c.label;
    }

    // A database that downloads but cannot be read is named in the warnings, as check-updates
    // names one on the system; the other repositories still answer.
    {
        MovedSystem moved;
        // Opening the file empties it, so the text replaces the whole database. The file is also
        // newer than the system's aged copy and is therefore downloaded.
        std::ofstream(moved.mirror.path() / "core/core.db") << "not a database";
        const auto before = snapshot(moved.system.db_path());
        const TempDir tmp("larkspur-tmp");
        const auto fresh = run_fresh(moved.system, tmp);
        ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
        const auto document = fixture::parse_object(fresh.out);
        // The update of a is missing because it comes from core, the damaged repository; c and
        // fresh come from the other two.
        EXPECT_EQ(fixture::field_of_each(document, "updates", "name"),
                  (std::vector<std::string>{"c", "fresh"}));
        const auto& warnings = document.at("warnings").as_array();
        ASSERT_EQ(warnings.size(), 1u) << fresh.out;
        EXPECT_TRUE(warnings[0].as_string().starts_with("sync database 'core' cannot be read"))
            << fresh.out;
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
        EXPECT_EQ(snapshot(moved.system.db_path()), before);
    }

    MovedSystem moved;
    // Started directly, because run_fresh passes the path of a directory that exists as TMPDIR and
    // this case needs one that does not.
    const auto fresh =
        fixture::run_process({LARKSPUR_BACKEND_PATH, "check-updates-fresh"},
                             {{"LARKSPUR_CONFIG", moved.system.settings_file().string()},
                              {"TMPDIR", "/nonexistent/tmp"}});
    EXPECT_EQ(fresh.out, "{\"error\":\"opening the temporary directory /nonexistent/tmp: No such "
                         "file or directory\"}\n");
}

// Accepts connections on 127.0.0.1 and never answers: a mirror that hangs.
class SilentServer {
public:
    SilentServer()
    {
        // Close-on-exec keeps the socket out of the back end that spawn_fresh starts.
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back
        // for url().
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_socket, 16) != 0 ||
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
    }
    ~SilentServer()
    {
        for (const int client : m_clients)
            ::close(client);
        ::close(m_socket);
    }
    // A copy would close the same descriptors a second time.
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // Whether a client connected within `timeout`; the connection is kept open.
    bool wait_for_client(std::chrono::milliseconds timeout)
    {
        // A listening socket becomes readable when a connection is waiting to be accepted. poll
        // returns 0 on a timeout and -1 on an error, and both count as no client.
        pollfd waiting{.fd = m_socket, .events = POLLIN, .revents = 0};
        if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1)
            return false;
        const int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return false;
        // Closing the connection here would end the client's download with an error instead of
        // leaving it waiting for an answer.
        m_clients.push_back(client);
        return true;
    }

private:
    int m_socket = -1;
    int m_port = 0;
    std::vector<int> m_clients;
};

// Starts the back end without waiting for it; its output goes to files in `tmp`'s parent.
pid_t spawn_fresh(const fixture::System& system, const TempDir& tmp, const fs::path& output)
{
    std::vector<std::string> env_entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // The inherited values are dropped before the test's own are added, since an environment
        // with the same name twice leaves open which value the child sees.
        if (!text.starts_with("TMPDIR=") && !text.starts_with("LARKSPUR_CONFIG="))
            env_entries.emplace_back(text);
    }
    for (const auto& [key, value] : backend_env(system, tmp))
        env_entries.push_back(key + "=" + value);
    // These pointers lead into the strings of env_entries, so they are collected only once that
    // vector is complete: adding another entry could move the strings and leave the pointers
    // dangling.
    std::vector<char*> env;
    for (auto& entry : env_entries)
        env.push_back(entry.data());
    // posix_spawn finds the end of the environment by this null pointer, as it does for argv.
    env.push_back(nullptr);
    std::string program = LARKSPUR_BACKEND_PATH, word = "check-updates-fresh";
    char* argv[] = {program.data(), word.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is the child's standard output. Standard error is not redirected and stays that
    // of the test.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not search PATH, so argv[0] has to be a
    // path. On success the caller has to collect the child with waitpid.
    const int status = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0)
        throw std::runtime_error("posix_spawn failed");
    return pid;
}

TEST(CheckUpdatesFresh, SignalsWhileDownloadingRemoveTheDirectory)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string label = strsignal(signal);
        SilentServer server;
        const auto system = fixture::SystemBuilder()
                                .installed({.name = "a", .version = "1-1"})
                                .repo({.name = "core",
                                       .packages = {{.name = "a", .version = "1-1"}},
                                       .servers = {server.url() + "/core"}})
                                .build();
        const auto before = snapshot(system.db_path());
        const TempDir tmp("larkspur-tmp");
        const TempDir out_dir("larkspur-out");
        const pid_t pid = spawn_fresh(system, tmp, out_dir.path() / "stdout");

        // A connection proves that the download has begun, so the signal arrives in the middle of
        // it. The minute is only an upper limit; the wait ends as soon as the client connects.
        const bool downloading = server.wait_for_client(std::chrono::seconds(60));
        EXPECT_TRUE(downloading) << label;
        // The directory has to be there at this moment, otherwise finding none after the signal
        // would prove nothing.
        EXPECT_EQ(tmp.entries().size(), 1u) << label;
        ::kill(pid, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The process has to die of the signal itself. An ordinary exit after cleaning up, even
        // with an error code, would not pass.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
            << label << ": status " << status;
        // No part of a document may have been written before the interruption.
        EXPECT_EQ(read_file(out_dir.path() / "stdout"), "") << label;
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{}) << label;
        EXPECT_EQ(snapshot(system.db_path()), before) << label;
    }
}

// The fixture's directories are made for their owner alone; another user needs to read them.
void open_for_reading(const fs::path& root)
{
    // Replaces the mode of this one directory with 0755; what lies below it keeps its own mode.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

TEST(CheckUpdatesFresh, WorksForAPlainUser)
{
    // Only root can switch to another user with setpriv.
    if (::geteuid() != 0)
        GTEST_SKIP() << "already a plain user: the other tests show it";
    MovedSystem moved;
    open_for_reading(moved.system.root());
    open_for_reading(moved.mirror.path());
    const TempDir tmp("larkspur-tmp");
    // Mode 1777, as /tmp usually has: the other user can create a directory here.
    fs::permissions(tmp.path(), fs::perms::all | fs::perms::sticky_bit);

    const auto before = snapshot(moved.system.db_path());
    // Clearing the supplementary groups takes away what root's groups would still allow, so the
    // run depends on the modes set above. The "--" ends setpriv's own options, and the back end's
    // command follows it.
    const auto fresh = run_fresh(
        moved.system, tmp, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    ASSERT_EQ(fresh.exit_code, 0) << fresh.err << fresh.out;
    EXPECT_EQ(fresh.out, std::string(k_fresh_document) + "\n");
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
    EXPECT_EQ(snapshot(moved.system.db_path()), before);
}

// As root with DownloadUser, libalpm downloads as that user into a directory it makes inside
// ours; that user has to get through ours to reach it.
TEST(CheckUpdatesFresh, DownloadsAsTheDownloadUser)
{
    if (!alpm_compat::k_has_sandbox_user)
        GTEST_SKIP() << "this libalpm has no download user";
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root switches to the download user";
    MovedSystem moved({"DownloadUser = nobody"});
    // Only the mirror is opened up for the download user; the back end itself still runs as root.
    open_for_reading(moved.mirror.path());
    const TempDir tmp("larkspur-tmp");
    fs::permissions(tmp.path(), fs::perms::all | fs::perms::sticky_bit);
    const auto fresh = run_fresh(moved.system, tmp);
    ASSERT_EQ(fresh.exit_code, 0) << fresh.err << fresh.out;
    // Switching users for the download must not change the answer in any way.
    EXPECT_EQ(fresh.out, std::string(k_fresh_document) + "\n");
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

} // namespace
} // namespace larkspur
