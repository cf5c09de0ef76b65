// The files the program reads as it finds them: a FIFO with no writer, a device that never ends,
// a file far larger than any real one. Each is refused with a clear error instead of blocking or
// growing the process.

#include "core/file_io.hpp"
#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

// What stands where the file belongs.
enum class Oddity { fifo, dev_zero, oversized };

// Replaces whatever stands at `path`; `oversize` matters to Oddity::oversized alone.
void put_oddity(const fs::path& path, Oddity oddity, std::size_t oversize = 0)
{
    fs::create_directories(path.parent_path());
    // mkfifo and symlink creation both refuse a name that is taken, so the fixture's file has to
    // go first. Removing a missing file is no error.
    fs::remove(path);
    switch (oddity) {
    case Oddity::fifo:
        if (::mkfifo(path.c_str(), 0644) != 0)
            throw std::runtime_error("mkfifo failed");
        break;
    // A link takes the place of a device node, which an unprivileged process may not create. An
    // open that follows the link reaches the device itself, whose reads never end.
    case Oddity::dev_zero: fs::create_symlink("/dev/zero", path); break;
    case Oddity::oversized:
        fixture::write_file(path, "");
        // Growing an empty file leaves a hole on file systems that support one: stat reports the
        // full `oversize` without that many bytes being written.
        fs::resize_file(path, oversize);
        break;
    }
}

// The installed app and the one in core have the same version, so the system is consistent and an
// error in a test's output comes from the oddity put in afterwards.
fixture::System odd_system()
{
    return fixture::SystemBuilder()
        .installed({.name = "app", .version = "1-1"})
        .repo({.name = "core", .packages = {{.name = "app", .version = "1-1"}}})
        .build();
}

// Runs the backend once per case with one file replaced, and checks the exit code and the complete
// output. A reader that blocked on a FIFO or read a device to its end would hang here rather than
// fail a comparison.
TEST(OddFiles, EachReaderRefusesWhatIsNotARegularFileAndBoundsWhatItReads)
{
    const struct {
        const char* label;
        // The file of the system to replace, and the command that reads it.
        fs::path (*where)(const fixture::System&);
        std::vector<std::string> operands;
        Oddity oddity;
        // Used by the oversized cases, one byte past a whole number of mebibytes: (1 << 20) + 1 is
        // 1,048,577 for the settings and (16 << 20) + 1 is 16,777,217 for the mirror list. A limit
        // that let these sizes through would lose the expected error.
        std::size_t oversize;
        // The error, after "<context> '<path>': " or "<context>: ".
        std::string context;
        // As error_text words it: its own text for k_not_regular_file, strerror's for EFBIG.
        std::string reason;
    } cases[] = {
        {"settings FIFO",
         [](const fixture::System& s) { return s.settings_file(); },
         {"settings"},
         Oddity::fifo,
         0,
         "reading settings file",
         "not a regular file"},
        {"settings device",
         [](const fixture::System& s) { return s.settings_file(); },
         {"settings"},
         Oddity::dev_zero,
         0,
         "reading settings file",
         "not a regular file"},
        {"settings too large",
         [](const fixture::System& s) { return s.settings_file(); },
         {"settings"},
         Oddity::oversized,
         (std::size_t{1} << 20) + 1,
         "reading settings file",
         "File too large"},
        {"pacman log FIFO",
         [](const fixture::System& s) { return s.log_file(); },
         {"history"},
         Oddity::fifo,
         0,
         "reading pacman log",
         "not a regular file"},
        {"pacman log device",
         [](const fixture::System& s) { return s.log_file(); },
         {"history-groups"},
         Oddity::dev_zero,
         0,
         "reading pacman log",
         "not a regular file"},
        {"mirror list FIFO",
         [](const fixture::System& s) { return s.root() / "etc/mirrorlist"; },
         {"list-mirrors"},
         Oddity::fifo,
         0,
         "reading mirror list",
         "not a regular file"},
        {"mirror list device",
         [](const fixture::System& s) { return s.root() / "etc/mirrorlist"; },
         {"list-mirrors"},
         Oddity::dev_zero,
         0,
         "reading mirror list",
         "not a regular file"},
        {"mirror list too large",
         [](const fixture::System& s) { return s.root() / "etc/mirrorlist"; },
         {"list-mirrors"},
         Oddity::oversized,
         (std::size_t{16} << 20) + 1,
         "reading mirror list",
         "File too large"},
        {"scheduled-run log FIFO",
         [](const fixture::System& s) { return s.root() / "runs.jsonl"; },
         {"scheduled-runs"},
         Oddity::fifo,
         0,
         "reading scheduled-run log",
         "not a regular file"},
        {"scheduled-run log device",
         [](const fixture::System& s) { return s.root() / "runs.jsonl"; },
         {"scheduled-runs"},
         Oddity::dev_zero,
         0,
         "reading scheduled-run log",
         "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Built anew for each case, since put_oddity destroys one of its files.
        auto system = odd_system();
        // The mirror list and the run log where the settings say.
        const std::string settings = fixture::read_file(system.settings_file());
        const auto mirrorlist = system.root() / "etc/mirrorlist";
        const auto runs = system.root() / "runs.jsonl";
        // Cuts the settings at their last '}' and adds two members: {"a": 1} becomes {"a": 1,
        // "mirrorlist": "...", "scheduled_log": "..."}. The leading comma needs an object that
        // already has a member, and the paths go in without JSON escaping.
        fixture::write_file(system.settings_file(),
                            settings.substr(0, settings.rfind('}')) + ", \"mirrorlist\": \"" +
                                mirrorlist.string() + "\", \"scheduled_log\": \"" + runs.string() +
                                "\"}\n");
        const fs::path path = c.where(system);
        // Has to follow the rewriting of the settings: in the settings cases this replaces that
        // very file, and reading or writing it afterwards would meet the FIFO or the device.
        put_oddity(path, c.oddity, c.oversize);
        const auto run = fixture::run_backend(system, c.operands);
        EXPECT_EQ(run.exit_code, 1);
        // Compares for equality instead of searching for the reason, so that anything printed
        // besides the error object fails the case too.
        EXPECT_EQ(run.out,
                  "{\"error\":\"" + c.context + " '" + path.string() + "': " + c.reason + "\"}\n");
    }
}

TEST(OddFiles, ASyncDatabaseThatIsNotARegularFileIsRefusedBeforeLibalpmOpensIt)
{
    for (const Oddity oddity : {Oddity::fifo, Oddity::dev_zero}) {
        const auto system = odd_system();
        put_oddity(system.sync_db_file("core"), oddity);
        const std::string error = "registering sync database 'core': not a regular file";
        // The query reports the failure as an error object and the install below as a `complete`
        // event, but both must carry the same text.
        const auto search = fixture::run_backend(system, {"search", "app"});
        EXPECT_EQ(search.exit_code, 1);
        EXPECT_EQ(search.out, "{\"error\":\"" + error + "\"}\n");
        const auto install = fixture::run_backend(system, {"install", "app"});
        EXPECT_EQ(install.exit_code, 1);
        EXPECT_EQ(install.out,
                  "{\"type\":\"complete\",\"success\":false,\"message\":\"" + error + "\"}\n");
        // db.lck is the lock libalpm holds during a transaction. One left behind by the refused
        // install would block the next transaction.
        EXPECT_FALSE(fs::exists(system.db_path() / "db.lck"));
    }
}

TEST(DirectoryStream, ListsEveryEntryButTheDotsAndTellsDirectories)
{
    const fixture::TempDir dir;
    fixture::write_file(dir.path() / "file", "");
    fs::create_directory(dir.path() / "sub-1-1");
    fs::create_directory(dir.path() / ".hidden");
    // A link to a directory has its own type: libalpm does not take it for a package directory.
    fs::create_directory_symlink(dir.path() / "sub-1-1", dir.path() / "link");

    auto stream = DirectoryStream::open(dir.path());
    ASSERT_TRUE(stream.has_value()) << error_text(stream.error());
    // Moved before use: the entries come from the new owner, and the old one closes nothing.
    DirectoryStream moved = std::move(*stream);
    std::map<std::string, bool> found;
    // The name is copied into the map because an entry lasts only until the next call of next().
    // emplace gives false for a name already there, so an entry listed twice fails, and the sorted
    // map makes the comparison below independent of readdir's order.
    while (const dirent* entry = moved.next())
        EXPECT_TRUE(found.emplace(entry->d_name, moved.is_directory(*entry)).second)
            << entry->d_name;
    EXPECT_EQ(found, (std::map<std::string, bool>{
                         {".hidden", true}, {"file", false}, {"link", false}, {"sub-1-1", true}}));
    // Asking again after the end must give the end again, not start over or fail.
    EXPECT_EQ(moved.next(), nullptr);
    struct stat info {};
    // The bare name "file" is resolved against the stream's descriptor, which shows that the
    // descriptor moved along with the stream and is still open after the listing has ended.
    EXPECT_EQ(::fstatat(moved.fd(), "file", &info, 0), 0);
}

TEST(DirectoryStream, WhatIsNoDirectoryGivesItsErrno)
{
    const fixture::TempDir dir;
    fixture::write_file(dir.path() / "file", "");
    const std::pair<fs::path, int> cases[] = {
        {dir.path() / "missing", ENOENT},
        {dir.path() / "file", ENOTDIR},
    };
    for (const auto& [path, error] : cases) {
        const auto stream = DirectoryStream::open(path);
        // ASSERT rather than EXPECT: calling error() on a result that holds a value is undefined,
        // so the test must stop here.
        ASSERT_FALSE(stream.has_value()) << path;
        EXPECT_EQ(stream.error(), error) << path;
    }
}

} // namespace
} // namespace larkspur
