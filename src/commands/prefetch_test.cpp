// Downloading an upgrade ahead of it, end to end: a repository of real package files served by
// an HTTP server on 127.0.0.1 that counts what it is asked for, the system's databases older than
// the mirror's, pacman -Syuw on a twin system as the oracle of what the upgrade needs, and the
// later upgrade, which must ask the mirror for no package file.

#include "alpm/compat.hpp"
#include "files.hpp"
#include "fixture.hpp"
#include "http_server.hpp"
#include "json_check.hpp"
#include "stream_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::complete_of;
using fixture::db_snapshot;
using fixture::pacman_out;
using fixture::RepoSpec;
using fixture::stream_of;
using fixture::text_of;
using fixture::values_of;

// TMPDIR of the back ends this test starts (they inherit the test's environment), so that a
// private directory left behind shows.
class PrivateTmp {
public:
    PrivateTmp()
    {
        if (const char* old = std::getenv("TMPDIR"))
            m_old = old;
        ::setenv("TMPDIR", m_dir.path().c_str(), 1);
    }
    ~PrivateTmp()
    {
        if (m_old)
            ::setenv("TMPDIR", m_old->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    PrivateTmp(const PrivateTmp&) = delete;
    PrivateTmp& operator=(const PrivateTmp&) = delete;

    std::vector<std::string> entries() const { return m_dir.entries(); }

private:
    fixture::TempDir m_dir{"larkspur-tmp"};
    std::optional<std::string> m_old;
};

// The repository the mirror offers: two upgrades, one with a new dependency, one package held
// back by IgnorePkg and one that stays.
const RepoSpec k_mirror_repo{
    .name = "core",
    .packages = {{.name = "hello", .version = "2.0-1", .contents = {{"usr/bin/hello", "2\n"}}},
                 {.name = "greeter", .version = "1.1-1", .depends = {"wordlist"}},
                 {.name = "wordlist", .version = "1-1"},
                 {.name = "held", .version = "2-1"},
                 {.name = "steady", .version = "3.0-1"}},
    .package_files = true};

const std::vector<std::string> k_needed = {
    "greeter-1.1-1-any.pkg.tar.zst", "hello-2.0-1-any.pkg.tar.zst", "wordlist-1-1-any.pkg.tar.zst"};

// A system whose sync database is an hour old and offers nothing newer, with its mirror on
// `server`, which serves every file of the repository directory.
fixture::System mirrored_system(fixture::HttpServer& server,
                                const std::function<void(const std::string&, const std::string&,
                                                         fixture::HttpServer&)>& serve = {},
                                const std::string& option_line = "")
{
    RepoSpec repo = k_mirror_repo;
    repo.servers = {server.url("/core")};
    fixture::SystemBuilder builder;
    builder.installed({.name = "hello", .version = "1.0-1", .contents = {{"usr/bin/hello", "1\n"}}})
        .installed({.name = "greeter", .version = "1.0-1"})
        .installed({.name = "held", .version = "1-1"})
        .installed({.name = "steady", .version = "3.0-1"})
        .option_line("IgnorePkg = held")
        .repo(repo);
    if (!option_line.empty())
        builder.option_line(option_line);
    auto system = builder.build();
    for (const auto& entry : fs::directory_iterator(system.repo_dir("core"))) {
        const std::string name = entry.path().filename().string();
        const std::string body = fixture::read_file(entry.path());
        if (serve)
            serve(name, body, server);
        else
            server.serve("/core/" + name,
                         {.body = body, .content_type = "application/octet-stream"});
    }
    RepoSpec old = k_mirror_repo;
    old.packages = {{.name = "hello", .version = "1.0-1"},
                    {.name = "greeter", .version = "1.0-1"},
                    {.name = "held", .version = "1-1"},
                    {.name = "steady", .version = "3.0-1"}};
    fixture::write_sync_database(system.sync_db_file("core"), old);
    fs::last_write_time(system.sync_db_file("core"),
                        fs::last_write_time(system.sync_db_file("core")) - std::chrono::hours(1));
    return system;
}

// The package file requests the server got so far, by file.
std::map<std::string, std::size_t> package_requests(const fixture::HttpServer& server)
{
    std::map<std::string, std::size_t> requests;
    for (const auto& package : k_mirror_repo.packages) {
        const std::string file = package.name + "-" + package.version + "-any.pkg.tar.zst";
        if (const auto count = server.requests("/core/" + file); count > 0)
            requests[file] = count;
    }
    return requests;
}

// The cache's files with their contents; a directory shows as such.
std::map<std::string, std::string> cache_files(const fixture::System& system)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(system.cache_dir()))
        return files;
    for (const auto& entry : fs::directory_iterator(system.cache_dir()))
        files[entry.path().filename().string()] =
            entry.is_regular_file() ? fixture::read_file(entry.path()) : "(directory)";
    return files;
}

std::map<std::string, std::string> repo_files(const fixture::System& system,
                                              const std::vector<std::string>& names)
{
    std::map<std::string, std::string> files;
    for (const auto& name : names)
        files[name] = fixture::read_file(system.repo_dir("core") / name);
    return files;
}

std::set<std::string> downloads_of(const std::vector<boost::json::object>& lines,
                                   std::string_view event)
{
    const auto files = values_of(lines, "download", "event", event, "filename");
    return {files.begin(), files.end()};
}

std::string log_of(const fixture::System& system)
{
    return fs::exists(system.log_file()) ? fixture::read_file(system.log_file()) : "";
}

// Points the system's scheduled-run log at a file of its own.
fs::path with_run_log(const fixture::System& system)
{
    const auto log = system.root() / "runs.jsonl";
    auto settings = fixture::parse_object(fixture::read_file(system.settings_file()));
    settings["scheduled_log"] = log.string();
    fixture::write_file(system.settings_file(), boost::json::serialize(settings));
    return log;
}

TEST(PrefetchUpgrade, DownloadsWhatTheUpgradeNeedsAndTheUpgradeThenDownloadsNothing)
{
    fixture::HttpServer server;
    // What pacman downloads for the upgrade, refreshing its own databases first.
    std::set<std::string> oracle;
    {
        const auto twin = mirrored_system(server);
        pacman_out(twin, {"-Syuw", "--noconfirm"});
        for (const auto& [name, content] : cache_files(twin))
            oracle.insert(name);
    }
    EXPECT_EQ(oracle, std::set<std::string>(k_needed.begin(), k_needed.end()));

    const auto system = mirrored_system(server);
    // One of them is in the cache already.
    fs::create_directories(system.cache_dir());
    fs::copy_file(system.repo_dir("core") / k_needed[2], system.cache_dir() / k_needed[2]);
    const auto databases = db_snapshot(system);
    const auto log = log_of(system);
    const auto installed = pacman_out(system, {"-Q"});
    const auto asked_before = package_requests(server);
    const PrivateTmp tmp;

    const auto run = fixture::run_backend(system, {"prefetch-upgrade"});
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    auto lines = stream_of(run.out);
    EXPECT_EQ(text_of(complete_of(lines).at("message")),
              "downloaded 2 packages of the upgrade; the package cache held 1 more");
    EXPECT_EQ(downloads_of(lines, "cached"), std::set<std::string>{k_needed[2]});
    EXPECT_EQ(downloads_of(lines, "completed"),
              (std::set<std::string>{"core.db", k_needed[0], k_needed[1]}));
    EXPECT_TRUE(fixture::events_named(lines, "transaction_start").empty());
    // Only the package files, each once, and nothing more in the cache.
    auto asked = package_requests(server);
    for (const auto& [file, count] : asked_before)
        asked[file] -= count;
    EXPECT_EQ(asked, (std::map<std::string, std::size_t>{
                         {k_needed[0], 1}, {k_needed[1], 1}, {k_needed[2], 0}}));
    EXPECT_EQ(cache_files(system), repo_files(system, k_needed));
    // The system's databases (sync and local), its lock, its packages and its log as they were,
    // and no private directory left.
    EXPECT_EQ(db_snapshot(system), databases);
    EXPECT_FALSE(fixture::lock_exists(system));
    EXPECT_EQ(pacman_out(system, {"-Q"}), installed);
    EXPECT_EQ(log_of(system), log);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});

    // Again: everything is cached, nothing is fetched.
    const auto again = fixture::run_backend(system, {"prefetch-upgrade"});
    ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
    lines = stream_of(again.out);
    EXPECT_EQ(text_of(complete_of(lines).at("message")),
              "nothing to download: the package cache holds every package of the upgrade (3)");
    EXPECT_EQ(downloads_of(lines, "cached"),
              std::set<std::string>(k_needed.begin(), k_needed.end()));
    EXPECT_EQ(downloads_of(lines, "init"), std::set<std::string>{"core.db"});
    const auto asked_then = package_requests(server);

    // The upgrade, after its own refresh, finds every package in the cache and says so.
    const auto refresh = fixture::run_backend(system, {"sync-database"});
    ASSERT_EQ(refresh.exit_code, 0) << refresh.err << refresh.out;
    const auto upgrade = fixture::run_backend(system, {"upgrade"});
    ASSERT_EQ(upgrade.exit_code, 0) << upgrade.err << upgrade.out;
    lines = stream_of(upgrade.out);
    EXPECT_EQ(text_of(complete_of(lines).at("message")),
              "system upgraded: 3 packages installed or upgraded");
    EXPECT_EQ(downloads_of(lines, "cached"),
              std::set<std::string>(k_needed.begin(), k_needed.end()));
    EXPECT_EQ(values_of(lines, "download", "type", "download", "event"),
              std::vector<std::string>(3, "cached"));
    EXPECT_EQ(package_requests(server), asked_then);
    EXPECT_EQ(pacman_out(system, {"-Q"}),
              "greeter 1.1-1\nheld 1-1\nhello 2.0-1\nsteady 3.0-1\nwordlist 1-1\n");
    EXPECT_EQ(fixture::read_file(system.root() / "usr/bin/hello"), "2\n");
}

TEST(PrefetchUpgrade, NothingToUpgradeDownloadsNothing)
{
    fixture::HttpServer server;
    const auto system = mirrored_system(server);
    pacman_out(system, {"-Syu", "--noconfirm"});
    const auto asked = package_requests(server);
    const auto cache = cache_files(system);
    const PrivateTmp tmp;
    const auto run = fixture::run_backend(system, {"prefetch-upgrade"});
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    const auto lines = stream_of(run.out);
    EXPECT_EQ(text_of(complete_of(lines).at("message")), "there is nothing to do");
    EXPECT_TRUE(downloads_of(lines, "cached").empty());
    EXPECT_EQ(package_requests(server), asked);
    EXPECT_EQ(cache_files(system), cache);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

// A mirror that fails the run changes nothing of the system and leaves no partial file and no
// private directory; a package file that came whole before the failure stays in the cache.
TEST(PrefetchUpgrade, AFailingMirrorChangesNothing)
{
    const struct {
        std::string label;
        std::string missing; // the file the mirror does not have
        std::string message;
    } cases[] = {
        {"database", "core.db", "refreshing the sync databases: failed to retrieve some files"},
        {"package", "hello-2.0-1-any.pkg.tar.zst",
         "committing the transaction: failed to retrieve some files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fixture::HttpServer server;
        const auto system =
            mirrored_system(server, [&](const std::string& name, const std::string& body,
                                        fixture::HttpServer& mirror) {
                if (name != c.missing)
                    mirror.serve("/core/" + name,
                                 {.body = body, .content_type = "application/octet-stream"});
            });
        const auto databases = db_snapshot(system);
        const PrivateTmp tmp;
        const auto run = fixture::run_backend(system, {"prefetch-upgrade"});
        EXPECT_EQ(run.exit_code, 1) << run.out;
        EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")), c.message);
        EXPECT_EQ(db_snapshot(system), databases);
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
        EXPECT_FALSE(fixture::lock_exists(system));
        for (const auto& [name, content] : cache_files(system)) {
            EXPECT_NE(std::ranges::find(k_needed, name), k_needed.end()) << "left behind: " << name;
            EXPECT_EQ(content, fixture::read_file(system.repo_dir("core") / name)) << name;
        }
    }
}

// Without a CacheDir it may write, libalpm would download into TMPDIR or /tmp, where no upgrade
// looks for the files: the prefetch refuses before anything is downloaded.
TEST(PrefetchUpgrade, RefusesWithoutACacheDirItMayWrite)
{
    const struct {
        std::string label;
        std::function<void(const fs::path&)> spoil;
    } cases[] = {
        {"no write bit",
         [](const fs::path& dir) {
             fs::create_directories(dir);
             fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
         }},
        {"not a directory",
         [](const fs::path& dir) {
             fs::remove_all(dir);
             fixture::write_file(dir, "");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fixture::HttpServer server;
        const auto system = mirrored_system(server);
        c.spoil(system.cache_dir());
        const PrivateTmp tmp;
        const auto run = fixture::run_backend(system, {"prefetch-upgrade"});
        EXPECT_EQ(run.exit_code, 1) << run.out;
        // pacman 7.1's rules write the directory without its trailing '/', and refuse a CacheDir
        // that is not a directory as they read pacman.conf.
        const std::string message = text_of(complete_of(stream_of(run.out)).at("message"));
        const bool refused_as_read = c.label == "not a directory" &&
                                     message.starts_with("reading pacman configuration") &&
                                     message.ends_with(": Not a directory");
        EXPECT_TRUE(refused_as_read || message.starts_with("no CacheDir can be written: " +
                                                           system.cache_dir().string()))
            << message;
        EXPECT_EQ(server.requests("/core/core.db"), 0u);
        EXPECT_TRUE(package_requests(server).empty());
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
        fs::permissions(system.cache_dir(), fs::perms::owner_all);
    }
}

// While another run holds the system's lock it may be changing the local database or
// downloading into the same cache: as pacman -Sw, the prefetch does not start. The lock stays;
// the scheduled run records the failure.
TEST(PrefetchUpgrade, RefusesWhileTheSystemIsLocked)
{
    for (const std::vector<std::string>& operands :
         {std::vector<std::string>{"prefetch-upgrade"}, {"scheduled-upgrade", "download"}}) {
        SCOPED_TRACE(operands.back());
        fixture::HttpServer server;
        const auto system = mirrored_system(server);
        const auto log = with_run_log(system);
        const fs::path lock = system.db_path() / "db.lck";
        fixture::write_file(lock, "");
        const auto databases = db_snapshot(system);
        const PrivateTmp tmp;
        const auto run = fixture::run_backend(system, operands);
        EXPECT_EQ(run.exit_code, 1) << run.out;
        const std::string message =
            "starting the transaction: unable to lock database: " + lock.string() +
            " exists; another package manager may be running. If you're sure none is running, "
            "you can remove " +
            lock.string();
        EXPECT_EQ(run.out, R"({"type":"complete","success":false,"message":")" + message + "\"}\n");
        EXPECT_EQ(server.requests("/core/core.db"), 0u);
        EXPECT_TRUE(package_requests(server).empty());
        EXPECT_TRUE(fs::exists(lock));
        EXPECT_EQ(db_snapshot(system), databases);
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
        if (operands.front() == "scheduled-upgrade") {
            const auto record = fixture::parse_object(fixture::read_file(log));
            EXPECT_EQ(record.at("mode"), "download");
            EXPECT_EQ(record.at("success"), false);
            EXPECT_EQ(text_of(record.at("error")), message);
        }
    }
}

// The scheduled run in "download" mode: recorded like the other modes, the packages it fetched
// as its details; the scheduled upgrade after it fetches no package file.
TEST(PrefetchUpgrade, TheScheduledDownloadIsRecordedAndTheScheduledUpgradeFindsItCached)
{
    fixture::HttpServer server;
    const auto system = mirrored_system(server);
    const auto log = with_run_log(system);
    const auto databases = db_snapshot(system);
    const PrivateTmp tmp;
    const auto run = fixture::run_backend(system, {"scheduled-upgrade", "download"});
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    auto lines = stream_of(run.out);
    EXPECT_EQ(text_of(complete_of(lines).at("message")), "downloaded 3 packages of the upgrade");
    const auto warnings = fixture::log_messages(lines);
    EXPECT_NE(
        std::ranges::find(warnings, "ignored update of 'held' 1-1 -> 2-1 (IgnorePkg/IgnoreGroup)"),
        warnings.end());
    EXPECT_EQ(db_snapshot(system), databases);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
    EXPECT_EQ(cache_files(system), repo_files(system, k_needed));

    const auto record = fixture::parse_object(fixture::read_file(log));
    EXPECT_EQ(record.at("mode"), "download");
    EXPECT_EQ(record.at("success"), true);
    EXPECT_EQ(record.at("packages_checked"), 2);
    EXPECT_EQ(record.at("packages_upgraded"), 0);
    EXPECT_TRUE(record.at("error").is_null());
    std::set<std::string> details;
    for (const auto& line : record.at("details").as_array())
        details.insert(text_of(line));
    EXPECT_EQ(details, (std::set<std::string>{"greeter 1.0-1 -> 1.1-1", "hello 1.0-1 -> 2.0-1",
                                              "wordlist 1-1 (new)"}));

    const auto asked = package_requests(server);
    const auto upgrade = fixture::run_backend(system, {"scheduled-upgrade", "upgrade"});
    ASSERT_EQ(upgrade.exit_code, 0) << upgrade.err << upgrade.out;
    lines = stream_of(upgrade.out);
    EXPECT_EQ(text_of(complete_of(lines).at("message")),
              "system upgraded: 3 packages installed or upgraded");
    EXPECT_EQ(downloads_of(lines, "cached"),
              std::set<std::string>(k_needed.begin(), k_needed.end()));
    EXPECT_EQ(package_requests(server), asked);
    EXPECT_EQ(pacman_out(system, {"-Q"}),
              "greeter 1.1-1\nheld 1-1\nhello 2.0-1\nsteady 3.0-1\nwordlist 1-1\n");
}

// Where the mirror holds the run when it is interrupted: the private copy of the databases
// never answered, or a package file trickling in.
enum class Stall { databases, packages };

struct Interruption {
    int signal_number; // 0: a line "cancel"
    const char* name;
};

// Wherever the download stands, a signal or a cancel line ends the run at once with its closing
// line (and a scheduled run with its record), and leaves no lock, no partial file, no private
// directory, and the system's databases as they were; the files that had come whole stay.
TEST(PrefetchUpgrade, AnInterruptedDownloadLeavesNoLockNoPartialFileAndNoPrivateDirectory)
{
    const Interruption interruptions[] = {
        {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {0, "cancel"}};
    const std::vector<std::string> commands[] = {{"prefetch-upgrade"},
                                                 {"scheduled-upgrade", "download"}};
    const std::string slow = "hello-2.0-1-any.pkg.tar.zst";
    for (const auto& operands : commands)
        for (const Stall stall : {Stall::databases, Stall::packages})
            for (const auto& interruption : interruptions) {
                SCOPED_TRACE(operands.back() +
                             (stall == Stall::databases ? " / databases / " : " / packages / ") +
                             interruption.name);
                fixture::HttpServer server;
                const auto system = mirrored_system(server, [&](const std::string& name,
                                                                const std::string& body,
                                                                fixture::HttpServer& mirror) {
                    if (stall == Stall::databases && name == "core.db")
                        mirror.never_answer("/core/" + name);
                    else if (stall == Stall::packages && name == slow)
                        mirror.throttled("/core/" + name, body, 40);
                    else
                        mirror.serve("/core/" + name,
                                     {.body = body, .content_type = "application/octet-stream"});
                });
                const auto log = with_run_log(system);
                const auto databases = db_snapshot(system);
                const PrivateTmp tmp;
                const fs::path partial = system.cache_dir() / (slow + ".part");
                bool sent = false;
                bool partial_seen = false;
                // Called with the output so far: whether the interruption goes now.
                const auto at_the_stall = [&](std::string_view out) {
                    if (sent)
                        return false;
                    if (stall == Stall::packages) {
                        if (out.find(R"("filename":")" + slow + R"(","event":"progress")") ==
                            std::string_view::npos)
                            return false;
                        partial_seen = fs::exists(partial);
                    } else {
                        for (int i = 0; i < 1000 && server.requests("/core/core.db") == 0; ++i)
                            ::usleep(5000);
                    }
                    sent = true;
                    return true;
                };
                fixture::RunResult run;
                if (interruption.signal_number != 0)
                    run = fixture::run_backend_watched(
                        system, operands, [&](int pid, std::string_view out) {
                            if (at_the_stall(out))
                                ::kill(pid, interruption.signal_number);
                            return fixture::Watch::keep_reading;
                        });
                else
                    run = fixture::run_backend_fed(system, operands, [&](std::string_view out) {
                        return at_the_stall(out) ? fixture::Feed{.text = "cancel\n"}
                                                 : fixture::Feed{};
                    });
                ASSERT_TRUE(sent) << run.out;
                EXPECT_EQ(run.exit_code, 1) << run.err;
                const auto lines = stream_of(run.out);
                const std::string signal_name =
                    interruption.signal_number != 0 ? interruption.name : "SIGINT";
                const std::string message =
                    (stall == Stall::databases ? "refreshing the sync databases"
                                               : "downloading the packages") +
                    std::string(": interrupted by ") + signal_name;
                EXPECT_EQ(text_of(complete_of(lines).at("message")), message);
                if (stall == Stall::packages) {
                    EXPECT_TRUE(partial_seen) << "no partial file to remove";
                }
                EXPECT_FALSE(fixture::lock_exists(system));
                EXPECT_EQ(db_snapshot(system), databases);
                EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
                for (const auto& [name, content] : cache_files(system)) {
                    EXPECT_NE(std::ranges::find(k_needed, name), k_needed.end())
                        << "left behind: " << name;
                    EXPECT_EQ(content, fixture::read_file(system.repo_dir("core") / name)) << name;
                }
                if (operands.front() == "scheduled-upgrade") {
                    const auto record = fixture::parse_object(fixture::read_file(log));
                    EXPECT_EQ(record.at("mode"), "download");
                    EXPECT_EQ(record.at("success"), false);
                    EXPECT_EQ(text_of(record.at("error")), message);
                }
                EXPECT_EQ(pacman_out(system, {"-Q"}),
                          "greeter 1.0-1\nheld 1-1\nhello 1.0-1\nsteady 3.0-1\n");
            }
}

// As root with DownloadUser, libalpm downloads as that user, into a download-XXXXXX directory
// of the cache that a process of its own writes: a signal mid-download ends that process and
// removes the directory; a run left alone fills the cache as without.
TEST(PrefetchUpgrade, DownloadsAsTheDownloadUser)
{
    if (!alpm_compat::k_has_sandbox_user)
        GTEST_SKIP() << "this libalpm has no download user";
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root switches to the download user";
    const std::string slow = "hello-2.0-1-any.pkg.tar.zst";
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted" : "whole");
        fixture::HttpServer server;
        const auto system = mirrored_system(
            server,
            [&](const std::string& name, const std::string& body, fixture::HttpServer& mirror) {
                if (interrupted && name == slow)
                    mirror.throttled("/core/" + name, body, 40);
                else
                    mirror.serve("/core/" + name,
                                 {.body = body, .content_type = "application/octet-stream"});
            },
            "DownloadUser = nobody");
        // The download user reaches the cache and the private directory.
        fs::permissions(system.root(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        const PrivateTmp tmp;
        fs::permissions(std::getenv("TMPDIR"), fs::perms::all | fs::perms::sticky_bit);
        const auto databases = db_snapshot(system);
        bool sent = false;
        bool sandboxed = false;
        const auto run = fixture::run_backend_watched(
            system, {"prefetch-upgrade"}, [&](int pid, std::string_view out) {
                if (interrupted && !sent &&
                    out.find(R"("filename":")" + slow + R"(","event":"progress")") !=
                        std::string_view::npos) {
                    for (const auto& entry : fs::directory_iterator(system.cache_dir()))
                        sandboxed =
                            sandboxed || entry.path().filename().string().starts_with("download-");
                    ::kill(pid, SIGTERM);
                    sent = true;
                }
                return fixture::Watch::keep_reading;
            });
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
        EXPECT_EQ(db_snapshot(system), databases);
        if (!interrupted) {
            ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
            EXPECT_EQ(cache_files(system), repo_files(system, k_needed));
            continue;
        }
        ASSERT_TRUE(sent) << run.out;
        EXPECT_TRUE(sandboxed) << "no download directory to remove";
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")),
                  "downloading the packages: interrupted by SIGTERM");
        for (const auto& [name, content] : cache_files(system)) {
            EXPECT_NE(std::ranges::find(k_needed, name), k_needed.end()) << "left behind: " << name;
            EXPECT_EQ(content, fixture::read_file(system.repo_dir("core") / name)) << name;
        }
    }
}

} // namespace
} // namespace larkspur
