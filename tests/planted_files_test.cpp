// What stands where a file the program reads belongs, planted there by anybody who can: a FIFO
// (which blocks whoever opens or reads it), a link to a device that never ends, a directory.
// Every command that reads the place answers at once, with an error naming the file or with the
// answer it gives without the query index; the index directory's mode and trust; and log lines
// smuggled into the pacman log through pacman's own command line.
//
// Each run goes through timeout(1) with a generous limit, so that a command that would block
// fails the test instead of hanging it.

#include "records/index.hpp"
#include "records/local_index.hpp"

#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"
#include "stream_check.hpp"
#include "temp_dir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::RunResult;
using fixture::text_of;

// What timeout(1) exits with when it had to kill the command.
constexpr int k_timed_out = 128 + SIGKILL;

enum class Planted { fifo, device_link, directory };

const char* name_of(Planted planted)
{
    switch (planted) {
    case Planted::fifo: return "FIFO";
    case Planted::device_link: return "link to /dev/zero";
    case Planted::directory: return "directory";
    }
    return "?";
}

void plant(const fs::path& path, Planted planted)
{
    fs::remove_all(path);
    switch (planted) {
    case Planted::fifo:
        if (::mkfifo(path.c_str(), 0666) != 0)
            throw std::runtime_error("mkfifo " + path.string());
        break;
    case Planted::device_link: fs::create_symlink("/dev/zero", path); break;
    case Planted::directory: fs::create_directory(path); break;
    }
}

// The reason the one reader gives for what is planted, when it follows links.
std::string reason_of(Planted planted)
{
    return planted == Planted::directory ? "Is a directory" : "not a regular file";
}

const fixture::PackageSpec k_app{
    .name = "app",
    .version = "1-1",
    .description = "An app",
    .contents = {{"usr/bin/app", "app\n"}, {"etc/app.conf", "a = 1\n"}},
    .backup = {"etc/app.conf"},
    .mtree = true};

// An installed app with a backup file (and a .pacnew beside it) and an mtree, an update of it in
// the repository, and the query index in a directory of the system's own.
struct PlantedSystem {
    fixture::System system;
    fs::path index_dir;

    PlantedSystem()
        : system(fixture::SystemBuilder()
                     .installed(k_app)
                     .installed({.name = "lib", .version = "1-1"})
                     .repo({.name = "core",
                            .packages = {{.name = "app", .version = "2-1", .description = "An app"},
                                         {.name = "lib", .version = "1-1"}}})
                     .build()),
          index_dir(system.root() / "index")
    {
        fixture::write_file(system.root() / "etc/app.conf.pacnew", "a = 2\n");
    }

    fs::path entry() const { return system.local_db() / "app-1-1"; }

    RunResult run(const std::vector<std::string>& operands,
                  const std::map<std::string, std::string>& extra = {}) const
    {
        std::vector<std::string> argv{"timeout", "-s", "KILL", "60", LARKSPUR_BACKEND_PATH};
        argv.insert(argv.end(), operands.begin(), operands.end());
        std::map<std::string, std::string> env{
            {"LARKSPUR_CONFIG", system.settings_file().string()},
            {"LARKSPUR_CACHE_DIR", index_dir.string()},
            {"LSAN_OPTIONS", "suppressions=" LARKSPUR_LSAN_SUPPRESSIONS ":print_suppressions=0"}};
        env.insert(extra.begin(), extra.end());
        const RunResult run = fixture::run_process(argv, env);
        EXPECT_NE(run.exit_code, k_timed_out) << "blocked: " << operands.front();
        return run;
    }

    // Runs a query and waits until the index files it queued are written.
    RunResult settled(const std::vector<std::string>& operands) const
    {
        RunResult result = run(operands);
        writers_done(index_dir);
        return result;
    }
};

const std::vector<std::vector<std::string>> k_indexed_queries = {
    {"search", "app"},       {"sync-info", "app"}, {"list-installed"},
    {"package-info", "app"}, {"list-orphans"},     {"check-updates"},
};

TEST(PlantedFiles, AtAnIndexFileTheQueriesAnswerWithoutTheIndex)
{
    for (const bool local : {false, true}) {
        for (const Planted planted : {Planted::fifo, Planted::device_link, Planted::directory}) {
            SCOPED_TRACE(std::string(local ? "local" : "sync") + " index, " + name_of(planted));
            const PlantedSystem planted_system;
            const auto& system = planted_system.system;
            std::map<std::string, std::string> answers;
            for (const auto& query : k_indexed_queries)
                answers[query.front()] = planted_system.settled(query).out;
            const fs::path index =
                local ? local_index_file(planted_system.index_dir, fs::canonical(system.local_db()))
                      : sync_index_file(planted_system.index_dir,
                                        fs::canonical(system.sync_db_file("core")));
            ASSERT_TRUE(fs::is_regular_file(index)) << index;
            for (const auto& query : k_indexed_queries) {
                // A query that finds the index unusable writes it anew: planted again each time.
                plant(index, planted);
                const auto run = planted_system.settled(query);
                EXPECT_EQ(run.exit_code, 0) << query.front() << run.err;
                EXPECT_EQ(run.out, answers[query.front()]) << query.front();
            }
            plant(index, planted);
            const auto doctor = planted_system.run({"doctor"});
            EXPECT_EQ(doctor.exit_code, 0) << doctor.err;
        }
    }
}

TEST(PlantedFiles, AtAPackagesFilesEntryTheCommandsNameIt)
{
    for (const Planted planted : {Planted::fifo, Planted::device_link, Planted::directory}) {
        SCOPED_TRACE(name_of(planted));
        const PlantedSystem planted_system;
        const auto files = planted_system.entry() / "files";
        plant(files, planted);
        const std::string error =
            "{\"error\":\"reading " + files.string() + ": " + reason_of(planted) + "\"}\n";
        const fs::path app = planted_system.system.root() / "usr/bin/app";
        for (const std::vector<std::string>& operands : std::vector<std::vector<std::string>>{
                 {"package-files", "app"}, {"file-owner", app.string()}, {"list-pacnew"}}) {
            const auto run = planted_system.run(operands);
            EXPECT_EQ(run.exit_code, 1) << operands.front();
            EXPECT_EQ(run.out, error) << operands.front();
        }
        // libalpm reads a files file it cannot open as an empty list; so does check-files.
        const auto check = planted_system.run({"check-files", "app"});
        EXPECT_EQ(check.exit_code, 0) << check.err;
    }
}

TEST(PlantedFiles, AtABackupFileOrAnMtreeTheAnswerSaysItCannotBeRead)
{
    for (const Planted planted : {Planted::fifo, Planted::device_link, Planted::directory}) {
        SCOPED_TRACE(name_of(planted));
        const PlantedSystem planted_system;
        const auto& system = planted_system.system;

        plant(system.root() / "etc/app.conf", planted);
        const auto pacnew = planted_system.run({"list-pacnew"});
        EXPECT_EQ(pacnew.exit_code, 0) << pacnew.err;
        EXPECT_EQ(pacnew.out, "{\"files\":[{\"path\":\"" +
                                  (system.root() / "etc/app.conf.pacnew").string() +
                                  "\",\"kind\":\"pacnew\",\"package\":\"app\","
                                  "\"original_modified\":null}]}\n");

        const auto mtree = planted_system.entry() / "mtree";
        plant(mtree, planted);
        const auto check = planted_system.run({"check-files", "app"});
        EXPECT_EQ(check.exit_code, 0) << check.err;
        // Read as no mtree, as pacman -Qkk says of it.
        const auto document = fixture::parse_object(check.out);
        EXPECT_EQ(boost::json::serialize(document.at("unchecked")),
                  "[{\"name\":\"app\",\"reason\":\"no mtree file\"}]")
            << check.out;
    }
}

TEST(PlantedFiles, AtTheDatabaseLockDoctorAndUnlockStaleNameIt)
{
    for (const Planted planted : {Planted::fifo, Planted::device_link, Planted::directory}) {
        SCOPED_TRACE(name_of(planted));
        const PlantedSystem planted_system;
        const auto lock = planted_system.system.db_path() / "db.lck";
        plant(lock, planted);
        // Not opened, so a link is the link itself.
        const std::string error =
            planted == Planted::device_link
                ? "opening " + lock.string() + ": Too many levels of symbolic links"
                : "examining " + lock.string() + ": " + reason_of(planted);
        const auto doctor = planted_system.run({"doctor"});
        EXPECT_EQ(doctor.exit_code, 0) << doctor.err;
        const auto checks = fixture::parse_object(doctor.out).at("checks").as_array();
        EXPECT_EQ(text_of(checks.at(0).at("name")), "lock");
        EXPECT_EQ(text_of(checks.at(0).at("message")), error);
        const auto unlock = planted_system.run({"unlock-stale"});
        EXPECT_EQ(unlock.exit_code, 1);
        EXPECT_EQ(text_of(fixture::complete_of(fixture::stream_of(unlock.out)).at("message")),
                  error);
        EXPECT_TRUE(fs::exists(fs::symlink_status(lock)));
    }
}

// A file system that stops answering (the stand-in preloaded here: no real file can be made to
// do it on demand) holds a query up in an open: SIGTERM still ends the front at once.
TEST(PlantedFiles, SigtermEndsTheFrontWhileItWaitsForAFile)
{
    const PlantedSystem planted_system;
    const auto& system = planted_system.system;
    for (const auto& query : k_indexed_queries) {
        SCOPED_TRACE(query.front());
        std::vector<std::string> argv{"timeout", "-s", "KILL", "20", LARKSPUR_BACKEND_PATH};
        argv.insert(argv.end(), query.begin(), query.end());
        const auto run = fixture::run_process_watched(
            argv,
            {{"LARKSPUR_CONFIG", system.settings_file().string()},
             {"LARKSPUR_CACHE_DIR", planted_system.index_dir.string()},
             {"LD_PRELOAD", LARKSPUR_STALL_OPEN_PATH},
             {"STALL_OPEN_PATH", system.settings_file().string()},
             {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}},
            [](int pid, std::string_view out) {
                // timeout(1) passes the signal on to the front.
                if (out.find("stalled\n") != std::string_view::npos)
                    ::kill(pid, SIGTERM);
                return fixture::Watch::keep_reading;
            });
        // timeout(1) ends itself with the signal that ended the front (-1 here); a front that
        // held it back would have been killed at the limit instead.
        EXPECT_EQ(run.exit_code, -1) << run.err;
        EXPECT_EQ(run.out, "stalled\n");
    }
}

mode_t mode_of(const fs::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw std::runtime_error("stat " + path.string());
    return info.st_mode & 07777;
}

TEST(IndexDirectory, IsMadeWithItsOwnModeWhateverTheUmask)
{
    const mode_t expected = ::geteuid() == 0 ? 0755 : 0700;
    for (const mode_t mask : {mode_t{0}, mode_t{002}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const PlantedSystem planted_system;
        const mode_t previous = ::umask(mask);
        const auto run = planted_system.settled({"list-installed"});
        ::umask(previous);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        ASSERT_TRUE(fs::is_directory(planted_system.index_dir));
        EXPECT_EQ(mode_of(planted_system.index_dir), expected);
        EXPECT_FALSE(fs::is_empty(planted_system.index_dir));
    }
}

TEST(IndexDirectory, OneOthersMayWriteIsNotUsedAndTheWarningsSaySo)
{
    const PlantedSystem planted_system;
    const auto& dir = planted_system.index_dir;
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0777);
    const std::string warning =
        "the query index directory " + dir.string() + " is not used: writable by others";
    for (const char* query : {"list-installed", "check-updates"}) {
        SCOPED_TRACE(query);
        const auto run = planted_system.settled({query});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const auto warnings = fixture::parse_object(run.out).at("warnings").as_array();
        ASSERT_EQ(warnings.size(), 1U) << run.out;
        EXPECT_EQ(text_of(warnings.at(0)), warning);
    }
    // Answered, but nothing was written into it, and it is as it was.
    for (const auto& query : k_indexed_queries)
        EXPECT_EQ(planted_system.settled(query).exit_code, 0) << query.front();
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(mode_of(dir), 0777);
}

// "[2027-01-04T06:40:00+0000] ": a timestamp of now, as a line pacman writes would carry.
std::string stamp_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    ::gmtime_r(&now, &fields);
    char text[40];
    std::strftime(text, sizeof text, "[%Y-%m-%dT%H:%M:%S+0000] ", &fields);
    return text;
}

std::vector<std::string> group_actions(const boost::json::object& group)
{
    std::vector<std::string> actions;
    for (const auto& entry : group.at("entries").as_array())
        actions.push_back(text_of(entry.at("action")) + " " + text_of(entry.at("package")));
    return actions;
}

// pacman writes its command line into the log as given: an operand with line feeds in it adds
// lines of whatever shape it likes, even when pacman then fails.
TEST(ForgedLog, LinesFromACommandLineNeverMakeAGroupThatUndoReverses)
{
    const PlantedSystem planted_system;
    const auto& system = planted_system.system;
    // A real transaction first: the log is one of pacman 4.2 and later.
    const auto removal = fixture::run_pacman(system, {"-R", "--noconfirm", "lib"});
    ASSERT_EQ(removal.exit_code, 0) << removal.err;
    const auto groups_before = fixture::parse_object(planted_system.run({"history-groups"}).out);
    ASSERT_EQ(groups_before.at("total").as_int64(), 1);

    const std::string at = stamp_now();
    const std::string older_forms = "\n" + at + "[PACMAN] removed app (1-1)\n" + at +
                                    "[PACMAN] installed linux (6.1-1)\n" + at +
                                    "installed other (1-1)\n";
    const auto older = fixture::run_pacman(system, {"-S", "cowsay", older_forms});
    EXPECT_NE(older.exit_code, 0);
    ASSERT_NE(fixture::read_file(system.log_file()).find("[PACMAN] installed linux"),
              std::string::npos);
    EXPECT_EQ(fixture::parse_object(planted_system.run({"history-groups"}).out), groups_before);
    EXPECT_EQ(fixture::parse_object(planted_system.run({"history"}).out).at("total").as_int64(), 1);

    // Lines of the current form, the quote closing pacman's "Running '...'" line early.
    const std::string current = "x'\n" + at + "[ALPM] transaction started\n" + at +
                                "[ALPM] installed app (1-1)\n" + at +
                                "[ALPM] transaction completed\n";
    const auto forged = fixture::run_pacman(system, {"-S", "cowsay", current});
    EXPECT_NE(forged.exit_code, 0);
    // history-groups shows what the log says.
    const auto groups = fixture::parse_object(planted_system.run({"history-groups"}).out);
    ASSERT_EQ(groups.at("total").as_int64(), 2) << boost::json::serialize(groups);
    const auto& newest = groups.at("groups").as_array().at(0).as_object();
    EXPECT_EQ(group_actions(newest), std::vector<std::string>{"installed app"});
    const std::string id = text_of(newest.at("id"));

    // app is installed at that version, but long before the line: undoing would remove it.
    const std::string refusal = "app is not as that transaction left it";
    const auto preflight = planted_system.run({"preflight-undo", id});
    EXPECT_EQ(preflight.exit_code, 0) << preflight.err;
    const auto document = fixture::parse_object(preflight.out);
    EXPECT_EQ(text_of(document.at("error")), refusal);
    EXPECT_TRUE(document.at("plan").is_null());
    const auto before = fixture::pacman_out(system, {"-Q"});
    const auto undo = planted_system.run({"undo", id});
    EXPECT_EQ(undo.exit_code, 1);
    EXPECT_EQ(text_of(fixture::complete_of(fixture::stream_of(undo.out)).at("message")), refusal);
    EXPECT_EQ(fixture::pacman_out(system, {"-Q"}), before);
    EXPECT_FALSE(fs::exists(system.db_path() / "db.lck"));
}

} // namespace
} // namespace larkspur
