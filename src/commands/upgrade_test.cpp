// The changing commands end to end: real transactions into temporary roots, from real package
// files in file:// repositories, with pacman on an identical root as the oracle.

#include "alpm/compat.hpp"
#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"
#include "stream_check.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::complete_of;
using fixture::db_snapshot;
using fixture::events_named;
using fixture::lock_exists;
using fixture::PackageSpec;
using fixture::Reason;
using fixture::RepoSpec;
using fixture::stream_of;
using fixture::SyncDbState;
using fixture::text_of;
using fixture::values_of;

// The `event` of every `download` line of that file.
std::vector<std::string> download_events_of(const std::vector<boost::json::object>& lines,
                                            std::string_view filename)
{
    return values_of(lines, "download", "filename", filename, "event");
}

// The type is tested before the message is read: at() throws for a key that is not there, and a
// line of another type need not have a message. The match is on any part of the text, so a caller
// can pass just the stable piece of a longer line.
bool has_log(const std::vector<boost::json::object>& lines, std::string_view part)
{
    return std::ranges::any_of(lines, [&](const auto& line) {
        return line.at("type") == "log" &&
               std::string_view(line.at("message").as_string()).find(part) !=
                   std::string_view::npos;
    });
}

// "name version" lines of pacman -Q.
std::string installed_of(const fixture::System& system)
{
    // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
    // functions. When pacman fails, the test is marked failed with its error text and the caller
    // goes on with whatever was printed.
    const auto run = fixture::run_pacman(system, {"-Q"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
}

// Every file and directory under the root with its content, the package manager's own
// bookkeeping (databases, cache, log), the repositories and the scriptlet shell left out: what
// the packages put on disk.
std::map<std::string, std::string> tree_of(const fixture::System& system)
{
    // An ordered map, so that two trees compare equal whatever order the directory iterator visits
    // them in; that order is unspecified and can differ between two roots built alike.
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(system.root());
         it != fs::recursive_directory_iterator(); ++it) {
        // Paths are kept relative to the root. Two systems live in different temporary
        // directories, and absolute paths would make their trees differ in every key.
        const std::string relative = it->path().lexically_relative(system.root()).string();
        // Most of these match one exact path, so usr/bin itself is still walked and usr/bin/hello
        // is compared while the two shells beside it are not. The starts_with test also covers
        // everything in etc whose name begins that way. Symbolic links are left out wherever they
        // are.
        const bool skipped =
            relative == "var" || relative == "srv" || relative == "tmp" || relative == "bin" ||
            relative == "usr/bin/busybox" || relative == "usr/bin/bash" || it->is_symlink() ||
            relative.starts_with("etc/larkspur-backend") || relative == "etc/pacman.conf";
        if (skipped) {
            // Without this only the directory's own entry would be left out: the iterator would go
            // down into var next, and var/lib equals none of the names above, so it would be
            // recorded. On an entry that is not a directory the call changes nothing.
            it.disable_recursion_pending();
            continue;
        }
        // A directory gets a fixed marker, so an empty directory that one side lacks still shows
        // as a difference. Modes, owners and times are not part of the comparison.
        tree[relative] = it->is_regular_file() ? fixture::read_file(it->path()) : "<dir>";
    }
    return tree;
}

// A small system with one of everything an upgrade does: a plain upgrade with a scriptlet and a
// changed configuration file, an upgrade that pulls in a new dependency, a dependency upgraded,
// a package that stays, and one no repository offers.
fixture::SystemBuilder upgrade_system()
{
    // Returns the builder and not a built system, so that a test can build two identical roots
    // from it, one for the back end and one for pacman. The repositories are linked on purpose:
    // greeter 1.1-1 in extra needs libgreet>=2, which the installed 1.0-1 does not meet, so
    // libgreet 2.0-1 from core has to go into the same transaction, and wordlist has to come in
    // new.
    fixture::SystemBuilder builder;
    builder
        .installed(
            {.name = "hello",
             .version = "1.0-1",
             .contents = {{"usr/bin/hello", "hello 1.0\n"}, {"etc/hello.conf", "greeting = hi\n"}},
             .backup = {"etc/hello.conf"}})
        .installed({.name = "greeter",
                    .version = "1.0-1",
                    .depends = {"libgreet"},
                    .contents = {{"usr/share/greeter/words", "one\n"}}})
        .installed({.name = "libgreet",
                    .version = "1.0-1",
                    .reason = Reason::dependency,
                    .contents = {{"usr/lib/libgreet.so", "libgreet 1\n"}}})
        .installed(
            {.name = "steady", .version = "3.0-1", .contents = {{"usr/share/steady", "steady\n"}}})
        .installed({.name = "homemade", .version = "0.1-1"})
        .repo({.name = "core",
               .packages = {{.name = "hello",
                             .version = "2.0-1",
                             .contents = {{"usr/bin/hello", "hello 2.0\n"},
                                          {"etc/hello.conf", "greeting = hello\n"}},
                             .backup = {"etc/hello.conf"},
                             .install_script = "post_upgrade() {\n"
                                               "    echo \"hello: $2 -> $1\"\n"
                                               "    echo '  \"quoted\" \\\\ line  '\n"
                                               "}\n"},
                            {.name = "libgreet",
                             .version = "2.0-1",
                             .contents = {{"usr/lib/libgreet.so", "libgreet 2\n"}}},
                            {.name = "steady",
                             .version = "3.0-1",
                             .contents = {{"usr/share/steady", "steady\n"}}}},
               .package_files = true})
        .repo({.name = "extra",
               .packages = {{.name = "greeter",
                             .version = "1.1-1",
                             .depends = {"libgreet>=2", "wordlist"},
                             .contents = {{"usr/share/greeter/words", "one\ntwo\n"}}},
                            {.name = "wordlist",
                             .version = "1-1",
                             .contents = {{"usr/share/wordlist", "words\n"}}}},
               .package_files = true});
    return builder;
}

// The same upgrade runs through the back end on one root and through pacman on its twin. Package
// versions and files on disk are then compared between the two, while the event stream, which
// pacman has no counterpart for, is checked against fixed values.
TEST(Upgrade, DoesWhatPacmanDoesOnAnIdenticalRoot)
{
    if (!fixture::can_run_scriptlets())
        GTEST_SKIP() << "libalpm runs scriptlets and hooks chrooted: only root can";
    const auto builder = upgrade_system();
    const auto ours = builder.build();
    const auto theirs = builder.build();
    // A configuration file changed by its user: the new one arrives as .pacnew.
    for (const auto* system : {&ours, &theirs})
        fixture::write_file(system->root() / "etc/hello.conf", "greeting = mine\n");

    const auto run = fixture::run_backend(ours, {"upgrade"});
    const auto pacman = fixture::run_pacman(theirs, {"-Su", "--noconfirm"});
    // ASSERT for pacman and EXPECT for the back end: if the oracle itself failed, every comparison
    // below would be meaningless, whereas a failed back end run is still worth comparing.
    ASSERT_EQ(pacman.exit_code, 0) << pacman.err << pacman.out;
    EXPECT_EQ(run.exit_code, 0) << run.err;

    EXPECT_EQ(installed_of(ours), installed_of(theirs));
    // The literal list is needed besides the comparison above, which would also hold if neither
    // side had upgraded anything.
    EXPECT_EQ(installed_of(ours), "greeter 1.1-1\nhello 2.0-1\nhomemade 0.1-1\nlibgreet 2.0-1\n"
                                  "steady 3.0-1\nwordlist 1-1\n");
    EXPECT_EQ(tree_of(ours), tree_of(theirs));
    // Three contents are in play: the old package's "hi", the user's "mine" and the new package's
    // "hello". Since the user's differs from both and the file is listed in backup, it stays in
    // place and the new one is put beside it. With an unedited file there would be no .pacnew.
    EXPECT_EQ(fixture::read_file(ours.root() / "etc/hello.conf"), "greeting = mine\n");
    EXPECT_EQ(fixture::read_file(ours.root() / "etc/hello.conf.pacnew"), "greeting = hello\n");
    // The new dependency is installed as one, as pacman does it.
    const auto reason = fixture::run_pacman(ours, {"-Qdq"});
    // libgreet was installed as a dependency and has to keep that reason through its upgrade;
    // wordlist is in the list because greeter pulled it in. hello and greeter must not turn up
    // here.
    EXPECT_EQ(reason.out, "libgreet\nwordlist\n");

    const auto lines = stream_of(run.out);
    const auto complete = complete_of(lines);
    EXPECT_EQ(complete.at("success"), true);
    // The scriptlet's lines come unchanged and in order, white space included.
    EXPECT_EQ(events_named(lines, "scriptlet"),
              (std::vector<std::string>{"hello: 1.0-1 -> 2.0-1\n", "  \"quoted\" \\\\ line  \n"}));
    // Each package operation gives two identical lines, start and done.
    EXPECT_EQ(events_named(lines, "upgrade").size(), 6u);
    // The six lines above are two each for greeter, hello and libgreet. wordlist had no installed
    // version, so its pair comes as install and not as upgrade; steady and homemade add nothing to
    // either count.
    EXPECT_EQ(events_named(lines, "install"), (std::vector<std::string>{"wordlist", "wordlist"}));
    EXPECT_EQ(events_named(lines, "transaction_start").size(), 1u);
    EXPECT_EQ(events_named(lines, "transaction_done").size(), 1u);
    EXPECT_FALSE(fs::exists(ours.db_path() / "db.lck"));
}

// Tells a file that was replaced from one that was left alone when the content is the same in both
// cases, as it is after downloading an unchanged database again. If stat fails, the test is marked
// failed and the zeroed struct gives 0.
ino_t inode_of(const fs::path& file)
{
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return info.st_ino;
}

// The repository offers a newer hello, but its database is not on the system yet, so an upgrade
// finds nothing until sync-database has run. Tests that use this root have to refresh first.
fixture::SystemBuilder refresh_system()
{
    fixture::SystemBuilder builder;
    builder.installed({.name = "hello", .version = "1.0-1"})
        .repo({.name = "core",
               .packages = {{.name = "hello", .version = "2.0-1"}},
               .state = SyncDbState::never_downloaded,
               .package_files = true});
    return builder;
}

// Three refreshes of one root, each building on the one before: the first fetches the database,
// the second finds it current, the third is told to fetch it regardless. The inode noted after the
// first run is what the other two are measured against.
TEST(SyncDatabase, DownloadsTheDatabasesAndAForcedRefreshDownloadsAgain)
{
    const auto system = refresh_system().build();
    const auto first = fixture::run_backend(system, {"sync-database"});
    EXPECT_EQ(first.exit_code, 0) << first.err;
    auto lines = stream_of(first.out);
    EXPECT_EQ(complete_of(lines).at("success"), true);
    const auto events = download_events_of(lines, "core.db");
    // front() and back() on an empty vector are undefined behaviour, so the test has to stop here
    // if no download line came.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "init");
    EXPECT_EQ(events.back(), "completed");
    EXPECT_TRUE(std::ranges::count(events, "progress") > 0);
    // The same database as the server's, byte for byte, and pacman reads it.
    EXPECT_EQ(fixture::read_file(system.sync_db_file("core")),
              fixture::read_file(system.repo_dir("core") / "core.db.tar.gz"));
    // Equal bytes show a complete download; this shows that pacman accepts the file where it was
    // put, and that it still sees the installed 1.0-1 next to the offered 2.0-1.
    EXPECT_EQ(fixture::run_pacman(system, {"-Sl"}).out, "core hello 2.0-1 [installed: 1.0-1]\n");

    // Unchanged on the server: a plain refresh leaves the file alone, a forced one replaces it
    // with a new download.
    const auto downloaded = inode_of(system.sync_db_file("core"));
    // The operand spelled out as "false" has to act like the missing one in the first run. The
    // unchanged inode is the proof, since the content would be the same either way.
    const auto plain = fixture::run_backend(system, {"sync-database", "false"});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(complete_of(stream_of(plain.out)).at("success"), true);
    EXPECT_EQ(inode_of(system.sync_db_file("core")), downloaded);

    const auto forced = fixture::run_backend(system, {"sync-database", "true"});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    lines = stream_of(forced.out);
    // The count in the message is 1 because this root has one repository; adding another to
    // refresh_system would change the text.
    EXPECT_EQ(complete_of(lines).at("message"), "downloaded 1 sync database again");
    EXPECT_NE(inode_of(system.sync_db_file("core")), downloaded);
    // A new inode alone would also come from copying the old file, so the progress lines are
    // checked as well: data really was transferred again.
    EXPECT_TRUE(std::ranges::count(download_events_of(lines, "core.db"), "progress") > 0);
    EXPECT_FALSE(fs::exists(system.db_path() / "db.lck"));
}

// The expected error text is not written down here but cut out of what pacman prints for the same
// root, so the test does not depend on the wording of the installed libalpm.
TEST(SyncDatabase, AMissingRepositoryFailsWithLibalpmsError)
{
    const auto system = fixture::SystemBuilder()
                            .repo({.name = "gone",
                                   .state = SyncDbState::never_downloaded,
                                   .servers = {"file:///nonexistent/larkspur/gone"}})
                            .build();
    const auto run = fixture::run_backend(system, {"sync-database"});
    EXPECT_EQ(run.exit_code, 1);
    const auto complete = complete_of(stream_of(run.out));
    EXPECT_EQ(complete.at("success"), false);
    // pacman: "error: failed to synchronize all databases (<libalpm's error>)".
    const auto pacman = fixture::run_pacman(system, {"-Sy"});
    // Searching from the end picks the last pair of parentheses, so that earlier lines on the
    // error output, which may have their own, do not get in the way.
    const auto open = pacman.err.rfind('(');
    const auto close = pacman.err.rfind(')');
    // Guards the arithmetic below. If a parenthesis were missing, or the two came in the wrong
    // order, the length would wrap round and substr would return the wrong piece instead of
    // failing.
    ASSERT_TRUE(open != std::string::npos && close > open) << pacman.err;
    // Takes what is between the two. For "(no luck)" open is 0 and close is 8, so this is 7
    // characters from position 1: "no luck".
    const std::string libalpm_error = pacman.err.substr(open + 1, close - open - 1);
    EXPECT_EQ(text_of(complete.at("message")), "refreshing the sync databases: " + libalpm_error);
    // The failure is told twice with the same text: in the complete line for whoever reads the
    // stream, and on the error output with the program's name in front.
    EXPECT_EQ(run.err, "larkspur-backend: refreshing the sync databases: " + libalpm_error + "\n");
    EXPECT_FALSE(fs::exists(system.db_path() / "db.lck"));
}

// Installed and offered version are equal. That counts as success, with a message of its own, and
// no transaction may be started: the event is absent and the package databases are the same as
// before the run.
TEST(Upgrade, NothingToUpgradeEndsCleanly)
{
    const auto system = fixture::SystemBuilder()
                            .installed({.name = "hello", .version = "2.0-1"})
                            .repo({.name = "core",
                                   .packages = {{.name = "hello", .version = "2.0-1"}},
                                   .package_files = true})
                            .build();
    const auto before = db_snapshot(system);
    const auto run = fixture::run_backend(system, {"upgrade"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto lines = stream_of(run.out);
    const auto complete = complete_of(lines);
    EXPECT_EQ(complete.at("success"), true);
    EXPECT_EQ(complete.at("message"), "there is nothing to do");
    EXPECT_TRUE(events_named(lines, "transaction_start").empty());
    EXPECT_EQ(db_snapshot(system), before);
}

// As pacman -Su: a database never downloaded is named and left out, one that cannot be read is
// libalpm's error line and left out too.
TEST(Upgrade, MissingAndUnreadableSyncDatabasesAreLeftOutAsPacmanLeavesThem)
{
    // The package file for 2.0-1 is there, but without a database nothing tells the back end about
    // it. The missing database is named in an event and the run still succeeds.
    const auto missing = fixture::SystemBuilder()
                             .installed({.name = "hello", .version = "1.0-1"})
                             .repo({.name = "core",
                                    .packages = {{.name = "hello", .version = "2.0-1"}},
                                    .state = SyncDbState::never_downloaded,
                                    .package_files = true})
                             .build();
    auto run = fixture::run_backend(missing, {"upgrade"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto lines = stream_of(run.out);
    EXPECT_EQ(events_named(lines, "db_missing"), (std::vector<std::string>{"core"}));
    EXPECT_EQ(complete_of(lines).at("message"), "there is nothing to do");

    // Here the database file exists but its content is damaged. That takes another route than the
    // missing one: it is reported through a log line with the file's path, not through a
    // db_missing event.
    const auto broken = fixture::SystemBuilder()
                            .installed({.name = "hello", .version = "1.0-1"})
                            .repo({.name = "core",
                                   .packages = {{.name = "hello", .version = "2.0-1"}},
                                   .state = SyncDbState::corrupt})
                            .build();
    run = fixture::run_backend(broken, {"upgrade"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    lines = stream_of(run.out);
    EXPECT_TRUE(has_log(lines, "could not open file " + broken.sync_db_file("core").string()));
    EXPECT_EQ(complete_of(lines).at("message"), "there is nothing to do");
    // pacman can run on the same root and not on a twin, because the back end had nothing to do
    // there and so left it as it was built.
    const auto pacman = fixture::run_pacman(broken, {"-Su", "--noconfirm"});
    EXPECT_EQ(pacman.exit_code, 0);
    EXPECT_NE(pacman.out.find("there is nothing to do"), std::string::npos);
    EXPECT_EQ(installed_of(broken), "hello 1.0-1\n");
}

// What pacman -Su --ignore holds back, the operand and the settings hold back too.
TEST(Upgrade, IgnoredPackagesAreHeldBackAsPacmanHoldsThem)
{
    fixture::SystemBuilder builder;
    for (const char* name : {"aa", "bb", "cc", "dd"})
        builder.installed({.name = name, .version = "1-1"});
    builder.repo({.name = "core",
                  .packages = {{.name = "aa", .version = "2-1"},
                               {.name = "bb", .version = "2-1"},
                               {.name = "cc", .version = "2-1"},
                               {.name = "dd", .version = "2-1"}},
                  .package_files = true});
    // The value is JSON text, hence the escaped quotes. dd is held back through the settings and
    // not through the operand, so the test shows that the two lists are added together and neither
    // replaces the other.
    builder.setting("ignored_packages", "[\"dd\"]");
    const auto ours = builder.build();
    const auto theirs = builder.build();

    // The untidy operand is deliberate: the blanks around aa have to be trimmed and the blank item
    // between the commas dropped, which leaves aa and bb. Together with dd from the settings only
    // cc is free to move to 2-1.
    const auto run = fixture::run_backend(ours, {"upgrade", " aa , ,bb"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto lines = stream_of(run.out);
    EXPECT_EQ(complete_of(lines).at("success"), true);
    EXPECT_TRUE(has_log(lines, "aa: ignoring package upgrade (1-1 => 2-1)"));
    // pacman does not read the back end's settings, so dd has to be given to it as a second
    // --ignore for both sides to hold back the same three packages.
    const auto pacman =
        fixture::run_pacman(theirs, {"-Su", "--noconfirm", "--ignore", "aa,bb", "--ignore", "dd"});
    ASSERT_EQ(pacman.exit_code, 0) << pacman.err;
    EXPECT_EQ(installed_of(ours), installed_of(theirs));
    EXPECT_EQ(installed_of(ours), "aa 1-1\nbb 1-1\ncc 2-1\ndd 1-1\n");
}

// A file of the new version that is on disk and owned by nobody: the commit fails as pacman's
// does, and nothing is changed.
TEST(Upgrade, AFileConflictFailsTheCommitAsPacmansFails)
{
    fixture::SystemBuilder builder;
    builder.installed({.name = "hello", .version = "1.0-1"})
        .repo({.name = "core",
               .packages = {{.name = "hello",
                             .version = "2.0-1",
                             .contents = {{"usr/share/hello/new", "2\n"}}}},
               .package_files = true});
    const auto ours = builder.build();
    const auto theirs = builder.build();
    // The installed 1.0-1 does not contain this file, so no package owns it, while 2.0-1 brings
    // one at the same path. Both roots get it, or pacman would simply upgrade its own.
    for (const auto* system : {&ours, &theirs}) {
        fs::create_directories(system->root() / "usr/share/hello");
        fixture::write_file(system->root() / "usr/share/hello/new", "left behind\n");
    }
    const auto before = db_snapshot(ours);
    const auto run = fixture::run_backend(ours, {"upgrade"});
    const auto pacman = fixture::run_pacman(theirs, {"-Su", "--noconfirm"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(pacman.exit_code, 1);
    // Exit code 1 alone could come from some other failure. Checking the reason makes sure that
    // pacman stopped at the conflict and is a valid oracle for the comparisons below.
    EXPECT_NE(pacman.err.find("failed to commit transaction (conflicting files)"),
              std::string::npos)
        << pacman.err;
    EXPECT_EQ(complete_of(stream_of(run.out)).at("message"),
              "committing the transaction: conflicting files");
    EXPECT_EQ(installed_of(ours), "hello 1.0-1\n");
    EXPECT_EQ(installed_of(ours), installed_of(theirs));
    // The trees include the file left behind, so this also shows that neither side overwrote it.
    EXPECT_EQ(tree_of(ours), tree_of(theirs));
    EXPECT_EQ(db_snapshot(ours), before);
    EXPECT_FALSE(fs::exists(ours.db_path() / "db.lck"));
}

// One of each question an upgrade raises, and one package whose dependency no repository has.
fixture::SystemBuilder preflight_system()
{
    // Each package is there for one outcome. alpha 2-1 conflicts with the installed blocker;
    // newname replaces oldname; user 2-1 needs virtual>=1, which prov-a and prov-b both provide,
    // so one has to be chosen; broken 2-1 needs nowhere>=1, which nothing offers, so it is skipped
    // and stays at 1-1.
    fixture::SystemBuilder builder;
    builder.installed({.name = "alpha", .version = "1-1"})
        .installed({.name = "blocker", .version = "1-1"})
        .installed({.name = "broken", .version = "1-1"})
        .installed({.name = "oldname", .version = "1-1"})
        .installed({.name = "user", .version = "1-1"})
        .repo({.name = "core",
               .packages = {{.name = "alpha", .version = "2-1", .conflicts = {"blocker"}},
                            {.name = "blocker", .version = "1-1"},
                            {.name = "broken", .version = "2-1", .depends = {"nowhere>=1"}},
                            {.name = "newname", .version = "1-1", .replaces = {"oldname"}},
                            {.name = "prov-a", .version = "1-1", .provides = {"virtual=1"}},
                            {.name = "prov-b", .version = "1-1", .provides = {"virtual=1"}},
                            {.name = "user", .version = "2-1", .depends = {"virtual>=1"}}},
               .package_files = true});
    return builder;
}

// First the preflight's document is checked member by member, then a real upgrade runs on the same
// root with the plan from that document. The second half is possible only because the first has
// changed nothing, which is checked in between.
TEST(PreflightUpgrade, ReportsEachQuestionAndChangesNothing)
{
    const auto system = preflight_system().build();
    const auto before = db_snapshot(system);
    const auto tree_before = tree_of(system);
    const auto run = fixture::run_backend(system, {"preflight-upgrade"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto document = fixture::parse_object(run.out);
    EXPECT_EQ(boost::json::serialize(document.at("conflicts")),
              R"([{"package1":"alpha","package2":"blocker"}])");
    EXPECT_EQ(boost::json::serialize(document.at("replacements")),
              R"([{"old_package":"oldname","new_package":"newname"}])");
    EXPECT_EQ(boost::json::serialize(document.at("providers")),
              R"([{"dependency":"virtual>=1","providers":["prov-a","prov-b"]}])");
    EXPECT_EQ(boost::json::serialize(document.at("keys")), "[]");
    EXPECT_EQ(boost::json::serialize(document.at("skipped")), R"(["broken"])");
    EXPECT_EQ(document.at("error"), nullptr);
    EXPECT_EQ(boost::json::serialize(document.at("unresolved")), "[]");
    // Keys in the order the front end relies on.
    std::vector<std::string> keys;
    // A Boost.JSON object is walked in the order its members were inserted, which after parsing is
    // their order in the text. Collecting the keys into a vector therefore tests the order in the
    // output, which looking members up by name cannot do.
    for (const auto& member : document)
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"conflicts", "replacements", "providers", "keys",
                                              "skipped", "total_download_size", "packages", "error",
                                              "unresolved", "plan"}));

    // What is installed or upgraded (its order is libalpm's), then what goes.
    std::map<std::string, std::string> packages;
    std::set<std::string> removed;
    // Added up from the package files in the repository, so that the reported download size is
    // checked against real file sizes and not against a number that changes with the compression.
    std::int64_t sizes = 0;
    bool removing = false;
    for (const auto& item : document.at("packages").as_array()) {
        const auto& package = item.as_object();
        // An entry without a new version is a removal. Once one has been seen, the flag stays set,
        // and any later entry that does have a new version fails the test.
        if (package.at("new_version").is_null()) {
            removing = true;
            removed.insert(text_of(package.at("name")) + " " + text_of(package.at("old_version")));
            continue;
        }
        EXPECT_FALSE(removing) << "an addition after a removal: " << item;
        // text_of gives "null" for a missing old version, as the expected "null -> 1-1" shows, so
        // a new install and an upgrade share one form. A map is used because the order within the
        // additions is not fixed.
        packages[text_of(package.at("name"))] =
            text_of(package.at("old_version")) + " -> " + text_of(package.at("new_version"));
        sizes += static_cast<std::int64_t>(fs::file_size(
            system.repo_dir("core") / (text_of(package.at("name")) + "-" +
                                       text_of(package.at("new_version")) + "-any.pkg.tar.zst")));
    }
    EXPECT_EQ(packages, (std::map<std::string, std::string>{{"alpha", "1-1 -> 2-1"},
                                                            {"newname", "null -> 1-1"},
                                                            {"prov-a", "null -> 1-1"},
                                                            {"user", "1-1 -> 2-1"}}));
    // blocker goes because of the conflict and oldname because of the replacement. broken is in
    // neither collection: a skipped package is neither changed nor removed.
    EXPECT_EQ(removed, (std::set<std::string>{"blocker 1-1", "oldname 1-1"}));
    // The sum covers the four packages to be fetched: alpha, newname, prov-a and user. Removals
    // were passed over by the continue above and add nothing.
    EXPECT_EQ(document.at("total_download_size").as_int64(), sizes);
    // Kept as a string because it is handed to the upgrade below as the operand after the ignore
    // list.
    const std::string plan = text_of(document.at("plan"));
    EXPECT_EQ(plan.size(), 64u);

    EXPECT_EQ(db_snapshot(system), before);
    EXPECT_EQ(tree_of(system), tree_before);
    EXPECT_FALSE(fs::exists(system.db_path() / "db.lck"));
    // The upgrade it predicted starts at once with its plan, does what it said, and names each
    // fixed answer as it takes it.
    const auto upgrade = fixture::run_backend(system, {"upgrade", "", plan});
    EXPECT_EQ(upgrade.exit_code, 0) << upgrade.err;
    std::vector<std::string> answers;
    for (const auto& line : stream_of(upgrade.out))
        if (line.at("type") == "log" && line.at("level") != "debug") {
            // The four prefixes pick the lines about the fixed answers out of everything else that
            // is logged. The level is put in front of the text so that the comparison also covers
            // which answers are warnings and which is mere information.
            const std::string message = text_of(line.at("message"));
            if (message.starts_with("removing ") || message.starts_with("replacing ") ||
                message.starts_with("choosing ") || message.starts_with("skipping "))
                answers.push_back(text_of(line.at("level")) + ": " + message);
        }
    EXPECT_EQ(
        std::set<std::string>(answers.begin(), answers.end()),
        (std::set<std::string>{"warning: removing blocker, which conflicts with alpha",
                               "warning: replacing oldname with core/newname",
                               "info: choosing prov-a from prov-a, prov-b to provide virtual>=1",
                               "warning: skipping broken: their dependencies cannot be resolved"}));
    // The set above hides repeats. With four different answers expected, a total of four shows
    // that each was given exactly once.
    EXPECT_EQ(answers.size(), 4u);
    // The result matches the prediction: blocker and oldname are gone, newname and prov-a are in,
    // prov-b was not taken, and broken is still at its old version.
    EXPECT_EQ(installed_of(system), "alpha 2-1\nbroken 1-1\nnewname 1-1\nprov-a 1-1\nuser 2-1\n");
}

// pinned accepts lib at exactly 1-1, so upgrading lib to 2-1 would break it and the transaction
// cannot be prepared.
TEST(PreflightUpgrade, AFailedPreparationIsReportedInTheDocument)
{
    const auto system = fixture::SystemBuilder()
                            .installed({.name = "pinned", .version = "1-1", .depends = {"lib=1-1"}})
                            .installed({.name = "lib", .version = "1-1"})
                            .repo({.name = "core",
                                   .packages = {{.name = "lib", .version = "2-1"}},
                                   .package_files = true})
                            .build();
    const auto before = db_snapshot(system);
    const auto run = fixture::run_backend(system, {"preflight-upgrade"});
    // Exit code 0 although the upgrade is impossible: finding that out is what a preflight is for,
    // so the reason goes into the document and the command itself has succeeded. A held lock,
    // tested further down, is different and gives 1.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The raw output is compared, not a parsed document, so the order of the keys, the empty
    // lists, the null plan and the single newline at the end are all fixed by this test.
    EXPECT_EQ(run.out, R"({"conflicts":[],"replacements":[],"providers":[],"keys":[],"skipped":[],)"
                       R"("total_download_size":0,"packages":[],)"
                       R"("error":"could not satisfy dependencies",)"
                       R"("unresolved":[{"package":"pinned","dependency":"lib=1-1"}],"plan":null})"
                       "\n");
    EXPECT_EQ(db_snapshot(system), before);
    EXPECT_FALSE(fs::exists(system.db_path() / "db.lck"));

    // The upgrade fails the same way, with libalpm's text.
    const auto upgrade = fixture::run_backend(system, {"upgrade"});
    // For the upgrade itself the same condition is a failure. Its message has the failed step in
    // front of libalpm's text, which the document's error above does not.
    EXPECT_EQ(upgrade.exit_code, 1);
    EXPECT_EQ(complete_of(stream_of(upgrade.out)).at("message"),
              "preparing the transaction: could not satisfy dependencies");
    EXPECT_EQ(db_snapshot(system), before);
}

// Same packages as in the test of all questions, with two held back. Without user nothing needs
// virtual, so no provider is added, and without alpha 2-1 nothing conflicts with blocker.
TEST(PreflightUpgrade, TheIgnoreListHoldsPackagesBack)
{
    const auto system = preflight_system().build();
    const auto run = fixture::run_backend(system, {"preflight-upgrade", "user,alpha"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto document = fixture::parse_object(run.out);
    // The replacement stays: what it installs, then what it removes.
    EXPECT_EQ(fixture::field_of_each(document, "packages", "name"),
              (std::vector<std::string>{"newname", "oldname"}));
    EXPECT_EQ(boost::json::serialize(document.at("conflicts")), "[]");
}

// One row of the lock test: what to run, and where and with which words the failure has to appear.
struct LockedCase {
    // The command comes first and its arguments follow. It must not be empty, as the first entry
    // also names the case in the trace.
    std::vector<std::string> operands;
    // True when the failure is read from the final complete line of a stream, false when the
    // output is one document with an error member.
    bool streamed;
    // The step that was being tried, which stands before libalpm's text in the message. It differs
    // because a refresh takes the lock without starting a transaction.
    std::string context;
};

// Another run holds the lock: every changing command fails naming the lock file, changes
// nothing and leaves the other run's lock where it is.
TEST(Lock, ALockedDatabaseFailsCleanlyAndTheLockStays)
{
    // Each command needs something to do. hello can be upgraded, and stray is an orphan: installed
    // as a dependency, with no package needing it.
    const auto system =
        fixture::SystemBuilder()
            .installed({.name = "hello", .version = "1.0-1"})
            .installed({.name = "stray", .version = "1-1", .reason = Reason::dependency})
            .repo({.name = "core",
                   .packages = {{.name = "hello", .version = "2.0-1"}},
                   .package_files = true})
            .build();
    // An empty file is enough, because libalpm goes by whether the lock file exists and not by its
    // content.
    fixture::write_file(system.db_path() / "db.lck", "");
    const auto before = db_snapshot(system);
    const std::string lock = (system.db_path() / "db.lck").string();
    const LockedCase cases[] = {
        {{"upgrade"}, true, "starting the transaction"},
        {{"remove-orphans"}, true, "starting the transaction"},
        {{"sync-database", "true"}, true, "refreshing the sync databases"},
        {{"preflight-upgrade"}, false, "starting the transaction"},
    };
    // All cases share one root and one snapshot. That works because no command may change anything
    // or remove the lock; if one did, its own checks at the end of the pass would fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operands.front());
        const auto run = fixture::run_backend(system, c.operands);
        EXPECT_EQ(run.exit_code, 1);
        const std::string message = c.context + ": unable to lock database: " + lock +
                                    " exists; another package manager may be running. If "
                                    "you're sure none is running, you can remove " +
                                    lock;
        if (c.streamed) {
            const auto lines = stream_of(run.out);
            EXPECT_EQ(complete_of(lines).at("success"), false);
            EXPECT_EQ(text_of(complete_of(lines).at("message")), message);
        } else {
            EXPECT_EQ(text_of(fixture::parse_object(run.out).at("error")), message);
        }
        EXPECT_EQ(run.err, "larkspur-backend: " + message + "\n");
        EXPECT_EQ(db_snapshot(system), before);
        EXPECT_TRUE(lock_exists(system));
    }
}

// Two packages to upgrade; the first one's scriptlet takes its time, so that a signal sent
// while it runs arrives in the middle of the commit.
fixture::SystemBuilder slow_commit_system()
{
    // The echo is the marker the signal test waits for, and the sleep keeps the scriptlet running
    // long enough for the signal to arrive. The test also counts on aslow being handled before
    // bnext.
    fixture::SystemBuilder builder;
    builder.installed({.name = "aslow", .version = "1-1"})
        .installed({.name = "bnext", .version = "1-1"})
        .repo({.name = "core",
               .packages = {{.name = "aslow",
                             .version = "2-1",
                             .contents = {{"usr/share/aslow", "2\n"}},
                             .install_script = "post_upgrade() {\n"
                                               "    echo 'aslow: waiting'\n"
                                               "    sleep 1\n"
                                               "}\n"},
                            {.name = "bnext",
                             .version = "2-1",
                             .contents = {{"usr/share/bnext", "2\n"}}}},
               .package_files = true});
    return builder;
}

TEST(Signals, ASignalDuringTheCommitInterruptsItAndReleasesTheLock)
{
    if (!fixture::can_run_scriptlets())
        GTEST_SKIP() << "libalpm runs scriptlets and hooks chrooted: only root can";
    const std::pair<int, std::string> cases[] = {
        {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [signal_number, name] : cases) {
        SCOPED_TRACE(name);
        // Built anew for each signal, since every pass leaves aslow at 2-1 and its scriptlet would
        // not run a second time.
        const auto system = slow_commit_system().build();
        const auto [run, sent] =
            fixture::run_backend_signalled_at(system, {"upgrade"}, "aslow: waiting", signal_number);
        // If the marker did not come, no signal was sent, and an upgrade that ran to its end would
        // tell nothing about interruption.
        ASSERT_TRUE(sent);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        const auto complete = complete_of(stream_of(run.out));
        EXPECT_EQ(complete.at("success"), false);
        EXPECT_EQ(text_of(complete.at("message")),
                  "committing the transaction: interrupted by " + name);
        EXPECT_FALSE(lock_exists(system));
        // libalpm stops between two packages: the one being worked on is done, the next one
        // never started.
        EXPECT_EQ(installed_of(system), "aslow 2-1\nbnext 1-1\n");
        // The installed 1-1 has no files, so this path could only come from 2-1. Its absence shows
        // that bnext was not even partly unpacked.
        EXPECT_FALSE(fs::exists(system.root() / "usr/share/bnext"));
    }
}

// A signal while the pre-transaction hooks run, before libalpm accepts an interruption: it
// takes effect when the transaction starts, before any package.
TEST(Signals, ASignalBeforeThePackagesStopsTheCommitBeforeAnyPackage)
{
    if (!fixture::can_run_scriptlets())
        GTEST_SKIP() << "libalpm runs scriptlets and hooks chrooted: only root can";
    // The packages are those of the test above, but the wait is moved into a hook that runs before
    // any of them, so the signal comes earlier.
    const auto system = slow_commit_system().build();
    // The target matches every package and the operation is Upgrade, so this upgrade triggers the
    // hook once. The echo gives the marker to wait for and the sleep holds the hook open for the
    // signal.
    fixture::write_file(system.hook_dir() / "50-slow.hook",
                        "[Trigger]\n"
                        "Operation = Upgrade\n"
                        "Type = Package\n"
                        "Target = *\n"
                        "\n"
                        "[Action]\n"
                        "Description = Taking its time\n"
                        "When = PreTransaction\n"
                        "Exec = /bin/sh -c 'echo hook-waiting; sleep 1'\n");
    const auto [run, sent] =
        fixture::run_backend_signalled_at(system, {"upgrade"}, "hook-waiting", SIGTERM);
    // The output is cut to its first 2000 characters to keep a failure readable; substr accepts a
    // count beyond the end.
    ASSERT_TRUE(sent) << run.out.substr(0, 2000);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const auto lines = stream_of(run.out);
    EXPECT_EQ(text_of(complete_of(lines).at("message")),
              "committing the transaction: interrupted by SIGTERM");
    // The hook's name: its file name, without ".hook" from libalpm 14 on.
    const auto hooks = events_named(lines, "hook_run_start");
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_TRUE(hooks.front().starts_with("50-slow")) << hooks.front();
    EXPECT_TRUE(events_named(lines, "upgrade").empty());
    // Unlike after a signal during aslow's scriptlet, aslow is still at 1-1 too: the commit ended
    // before its first package.
    EXPECT_EQ(installed_of(system), "aslow 1-1\nbnext 1-1\n");
    EXPECT_FALSE(lock_exists(system));
}

// The callback ignores its arguments and asks for the output to be closed the first time it is
// called. Writing to a pipe without a reader raises SIGPIPE, which by default ends a process; the
// upgrade has to get past that and finish both packages. Only versions and the lock are checked,
// so no scriptlet has to run.
TEST(Signals, AReaderThatGoesAwayDoesNotStopTheUpgrade)
{
    const auto system = slow_commit_system().build();
    const auto run = fixture::run_backend_watched(
        system, {"upgrade"}, [](int, std::string_view) { return fixture::Watch::close_stdout; });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(installed_of(system), "aslow 2-1\nbnext 2-1\n");
    EXPECT_FALSE(lock_exists(system));
}

// pacman would download through XferCommand; the back end says it does not, once a stream
// (the scheduled run refreshes and then upgrades on one handle), and downloads.
TEST(Downloads, XferCommandIsNamedAndLibalpmDownloadsAnyway)
{
    const auto system = refresh_system()
                            .option_line("XferCommand = /usr/bin/false %u %o")
                            .option_line("ParallelDownloads = 3")
                            .build();
    // The settings are read, changed and written back whole, so that what the builder put there is
    // kept. The new value points into the temporary root, which keeps the scheduled run's file off
    // the real system.
    auto settings = fixture::parse_object(fixture::read_file(system.settings_file()));
    settings["scheduled_log"] = (system.root() / "scheduled-runs.jsonl").string();
    fixture::write_file(system.settings_file(), boost::json::serialize(settings));
    const std::string note =
        "pacman.conf sets XferCommand (/usr/bin/false %u %o); larkspur-backend ignores it and "
        "downloads with libalpm's own downloader";
    // The expected line is put together by hand, which works because the note has no quotes,
    // backslashes or control characters that JSON would escape.
    const std::string note_line = R"({"type":"log","level":"warning","message":")" + note + R"("})";
    // The order matters, as all three run on one root: the refresh brings the database that the
    // upgrade needs, the upgrade installs 2.0-1, and the scheduled run then finds nothing newer
    // but still has to give the note.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"sync-database"}, std::vector<std::string>{"upgrade"},
          std::vector<std::string>{"scheduled-upgrade", "upgrade"}}) {
        SCOPED_TRACE(command.front());
        const auto run = fixture::run_backend(system, command);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const auto lines = stream_of(run.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(boost::json::serialize(lines.front()), note_line);
        // Being first is not enough; the count shows that the line is not repeated. That matters
        // most for the scheduled run, which refreshes and upgrades within one stream.
        EXPECT_EQ(std::ranges::count_if(lines,
                                        [&](const boost::json::object& line) {
                                            return boost::json::serialize(line) == note_line;
                                        }),
                  1);
        EXPECT_EQ(complete_of(lines).at("success"), true);
    }
    EXPECT_EQ(installed_of(system), "hello 2.0-1\n");
    // The configured command is one that fails whenever it is run, so the package file in the
    // cache shows that it was fetched by other means.
    EXPECT_TRUE(fs::exists(system.cache_dir() / "hello-2.0-1-any.pkg.tar.zst"));
}

// pacman 7's CacheServer: tried before the servers, and not marked bad when it fails. With the
// only server gone, the package still comes from the cache server.
TEST(Downloads, ACacheServerServesThePackages)
{
    if (!alpm_compat::k_has_cache_servers)
        GTEST_SKIP() << "this libalpm has no cache servers";
    const auto system = refresh_system().build();
    // The refresh has to come before the configuration is changed, while the server still works:
    // cache servers are used for packages and not for databases, so afterwards there would be no
    // way to get one.
    ASSERT_EQ(fixture::run_backend(system, {"sync-database"}).exit_code, 0);
    const std::string served = "Server = file://" + system.repo_dir("core").string();
    std::string conf = fixture::read_file(system.pacman_conf());
    const auto at = conf.find(served);
    // replace() throws when the position is past the end, so a server line written differently by
    // the fixture has to stop the test here with a clear failure.
    ASSERT_NE(at, std::string::npos);
    // One line becomes two at the same place, which keeps both in the section of the core
    // repository. The server now leads nowhere and the cache server has the real directory, so a
    // successful upgrade can have taken the package only from there.
    conf.replace(at, served.size(),
                 "Server = file:///nonexistent/larkspur\nCacheServer = file://" +
                     system.repo_dir("core").string());
    fixture::write_file(system.pacman_conf(), conf);

    const auto run = fixture::run_backend(system, {"upgrade"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(complete_of(stream_of(run.out)).at("success"), true);
    EXPECT_EQ(installed_of(system), "hello 2.0-1\n");
}

} // namespace
} // namespace larkspur
