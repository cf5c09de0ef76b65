// pacnew-diff, preflight-resolve-pacnew and resolve-pacnew as the real program on fixture
// systems with .pacnew and .pacsave files, with GNU diff on the real files and the file moves
// pacdiff makes (overwrite with backup, remove) on a twin system as the oracles.

#include "pacnew.hpp"

#include "core/json_write.hpp"
#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"
#include "stream_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

// foo's edited etc/foo.conf with a .pacnew beside it, bar's untouched etc/bar.conf with a
// .pacsave, and the .pacsave of a removed package that the pacman log records.
fixture::System pacnew_system()
{
    auto system = fixture::SystemBuilder()
                      .installed({.name = "foo",
                                  .version = "1.0-1",
                                  .contents = {{"etc/foo.conf", "a = 1\nb = 2\nc = 3\n"}},
                                  .backup = {"etc/foo.conf"}})
                      .installed({.name = "bar",
                                  .version = "1.0-1",
                                  .contents = {{"etc/bar.conf", "bar\n"}},
                                  .backup = {"etc/bar.conf"}})
                      .build();
    const fs::path root = system.root();
    // Overwrites what the package installed, so that the file counts as edited: line b differs
    // from both the packaged version and the .pacnew.
    fixture::write_file(root / "etc/foo.conf", "a = 1\nb = mine\nc = 3\n");
    fixture::write_file(root / "etc/foo.conf.pacnew", "a = 1\nb = 2\nc = 3\nd = 4\n");
    fixture::write_file(root / "etc/bar.conf.pacsave", "bar, saved\n");
    fixture::write_file(root / "etc/gone.conf.pacsave", "gone\n");
    // No package has this file's original among its backups and the log does not name it, so the
    // commands must refuse it although it exists.
    fixture::write_file(root / "etc/unlisted.conf.pacsave", "nobody's\n");
    // No installed package owns etc/gone.conf, so this line alone ties its .pacsave to a package.
    // The paths carry the system's root because the commands look for absolute paths below it.
    fixture::write_file(system.log_file(), "[2024-01-31T10:20:30+0100] [ALPM] warning: " +
                                               root.string() + "/etc/gone.conf saved as " +
                                               root.string() + "/etc/gone.conf.pacsave\n");
    return system;
}

std::string at(const fixture::System& system, const std::string& relative)
{
    // Absolute, since the commands reject a relative path as a usage error.
    return (system.root() / relative).string();
}

// Every file under etc/ with its contents, mode and owner: what a resolution may change.
std::map<std::string, std::string> etc_files(const fixture::System& system)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(system.root() / "etc")) {
        const auto name = entry.path().filename();
        // Matched by bare filename at any depth. Directories are left out as well, so a change to
        // a directory's own mode or owner does not show.
        if (name == "settings.json" || name == "pacman.conf" || !entry.is_regular_file())
            continue;
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        // The key is relative to the root, so that the maps of two systems can be compared. The
        // value reads "contents|mode|uid:gid" with the mode in decimal; the mask drops the file
        // type bits. Contents come first so that a caller can cut them off at the first '|'.
        files[entry.path().lexically_relative(system.root()).string()] =
            fixture::read_file(entry.path()) + "|" + std::to_string(status.st_mode & 07777) + "|" +
            std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid);
    }
    return files;
}

std::string plan_of(const fixture::System& system, const std::string& path,
                    const std::string& action)
{
    const auto preflight = fixture::run_backend(system, {"preflight-resolve-pacnew", path, action});
    // EXPECT, because ASSERT returns without a value and so compiles only in a void function.
    EXPECT_EQ(preflight.exit_code, 0) << preflight.out << preflight.err;
    return std::string(fixture::parse_object(preflight.out).at("plan").as_string());
}

// pacdiff's own moves, run by the shell on the twin system.
void run_pacdiff_moves(const std::string& script)
{
    // With -e the shell stops at the first command that fails; otherwise a failed cp would be
    // hidden by the exit status of the mv after it.
    const auto run = fixture::run_process({"/bin/sh", "-ec", script});
    ASSERT_EQ(run.exit_code, 0) << run.err;
}

TEST(PacnewDiff, UnifiedDiffAsGnuDiffGivesIt)
{
    const auto system = pacnew_system();
    const std::string path = at(system, "etc/foo.conf.pacnew");
    const std::string other = at(system, "etc/foo.conf");
    const auto run = fixture::run_backend(system, {"pacnew-diff", path});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The labels replace diff's default headers, which carry modification times and would differ
    // from run to run. The C locale keeps its messages untranslated.
    const auto oracle = fixture::run_process(
        {"diff", "-u", "--label", other, "--label", path, other, path}, {{"LC_ALL", "C"}});
    // diff exits with 1 when the files differ, 0 when they are equal and 2 on trouble.
    ASSERT_EQ(oracle.exit_code, 1) << oracle.err;
    // Checks the oracle itself against a text written by hand before the program is held to it.
    // The hunk covers 3 old lines (a, b, c) and 4 new ones (a, b, c, d), hence -1,3 +1,4.
    EXPECT_EQ(oracle.out, "--- " + other + "\n+++ " + path +
                              "\n@@ -1,3 +1,4 @@\n a = 1\n-b = mine\n+b = 2\n c = 3\n+d = 4\n");
    EXPECT_EQ(run.out, json::to_json(PacnewDiffResponse{path, other, oracle.out}) + "\n");

    // A .pacsave whose file is gone compares with nothing; one that is the same, with nothing.
    const std::string gone = at(system, "etc/gone.conf.pacsave");
    // The missing side counts as an empty file: its range is 0,0 and its label /dev/null. The
    // other side has one line, and a count of 1 is left out, so it reads +1.
    const auto alone = fixture::run_backend(system, {"pacnew-diff", gone});
    ASSERT_EQ(alone.exit_code, 0) << alone.out << alone.err;
    EXPECT_EQ(alone.out, json::to_json(PacnewDiffResponse{gone, at(system, "etc/gone.conf"),
                                                          "--- /dev/null\n+++ " + gone +
                                                              "\n@@ -0,0 +1 @@\n+gone\n"}) +
                             "\n");
    // Now equal to the contents the package installed. Equal files are a success with an empty
    // diff, not an error.
    fixture::write_file(system.root() / "etc/bar.conf.pacsave", "bar\n");
    const auto same =
        fixture::run_backend(system, {"pacnew-diff", at(system, "etc/bar.conf.pacsave")});
    ASSERT_EQ(same.exit_code, 0) << same.err;
    EXPECT_EQ(fixture::parse_object(same.out).at("diff"), "");
}

TEST(PacnewDiff, WhatCannotBeComparedIsAnError)
{
    const auto system = pacnew_system();
    const std::string pacnew = at(system, "etc/foo.conf.pacnew");
    const std::string original = at(system, "etc/foo.conf");
    struct Case {
        std::function<void()> make;
        std::string message;
    };
    // The explicit length of 4 keeps the NUL byte, at which a string built from the bare literal
    // would end as "a". The second case is 1048577 bytes, one more than 1 MiB.
    const Case cases[] = {
        {[&] { fixture::write_file(pacnew, std::string("a\0b\n", 4)); },
         "'" + pacnew + "' is a binary file (it holds a NUL byte), not text"},
        {[&] { fixture::write_file(original, std::string(1024 * 1024 + 1, 'x')); },
         "'" + original + "' is over 1 MiB, too large to compare"},
        // A FIFO is refused without being opened for reading.
        {[&] {
             // mkfifo fails when the name already exists, so the plain file has to go first.
             fs::remove(pacnew);
             ASSERT_EQ(::mkfifo(pacnew.c_str(), 0644), 0);
         },
         "'" + pacnew + "' is not a regular file"},
    };
    for (const auto& test : cases) {
        // Opening a leftover FIFO for writing would block while nobody reads it. Special files are
        // therefore removed before plain ones are written, which keeps the cases independent of
        // their order.
        for (const auto& file : {pacnew, original})
            if (fs::is_directory(file) || fs::is_fifo(file))
                fs::remove(file);
        // Both files start out as short, comparable text, so the error can only come from what the
        // case does next.
        fixture::write_file(pacnew, "a = 1\n");
        fixture::write_file(original, "a = 2\n");
        test.make();
        const auto run = fixture::run_backend(system, {"pacnew-diff", pacnew});
        EXPECT_EQ(run.exit_code, 1) << test.message;
        EXPECT_EQ(run.out, json::to_json(ErrorResponse{test.message}) + "\n");
    }
}

TEST(ResolvePacnew, ReplaceLeavesWhatPacdiffsOverwriteWithBackupLeaves)
{
    const auto system = pacnew_system();
    // Built the same way as the first system; the program changes one, shell commands the other,
    // and the results are compared.
    const auto twin = pacnew_system();
    const std::string path = at(system, "etc/foo.conf.pacnew");
    const std::string other = at(system, "etc/foo.conf");
    const bool root = ::geteuid() == 0;
    // The file's owner and mode differ from the .pacnew's, which the file's place keeps.
    for (const auto* each : {&system, &twin}) {
        fs::permissions(each->root() / "etc/foo.conf", fs::perms(0640));
        // Only root can give a file to another owner. For other users both files have the same
        // owner anyway, and the mode alone shows whose attributes were kept.
        if (root) {
            ASSERT_EQ(::chown((each->root() / "etc/foo.conf").c_str(), 1234, 5678), 0);
        }
    }

    const auto preflight =
        fixture::run_backend(system, {"preflight-resolve-pacnew", path, "replace"});
    ASSERT_EQ(preflight.exit_code, 0) << preflight.out << preflight.err;
    const auto document = fixture::parse_object(preflight.out);
    // The plan is read from the output and put back into the expected document, so the comparison
    // below covers the other fields and the exact form, but says nothing about the plan's value.
    const std::string plan(document.at("plan").as_string());
    EXPECT_EQ(preflight.out,
              json::to_json(PacnewResolutionResponse{
                  .path = path,
                  .kind = "pacnew",
                  .action = "replace",
                  .other = other,
                  .changes = {{other + ".bak", "created"}, {other, "replaced"}, {path, "removed"}},
                  .plan = plan}) +
                  "\n");
    EXPECT_EQ(etc_files(system), etc_files(twin)) << "the preflight changed something";

    const auto run = fixture::run_backend(system, {"resolve-pacnew", path, "replace", plan});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto lines = fixture::stream_of(run.out);
    // The order counts: the old file has its second name before the new one takes its place.
    EXPECT_EQ(fixture::log_messages(lines),
              (std::vector<std::string>{"kept the old " + other + " as " + other + ".bak",
                                        "replaced " + other + " from " + path}));
    EXPECT_EQ(fixture::text_of(fixture::complete_of(lines).at("message")),
              other + " replaced by its .pacnew");
    EXPECT_FALSE(fixture::lock_exists(system));

    const std::string twin_other = at(twin, "etc/foo.conf");
    run_pacdiff_moves("cp -v '" + twin_other + "' '" + twin_other + ".bak'; mv -v '" + twin_other +
                      ".pacnew' '" + twin_other + "'");
    auto ours = etc_files(system);
    auto theirs = etc_files(twin);
    // The same files with the same contents; the new file has the old one's owner and mode
    // where pacdiff's mv leaves the .pacnew's, and FILE.bak is the old file itself where cp
    // makes a copy owned by whoever ran it.
    const std::string owner =
        root ? "1234:5678" : std::to_string(::getuid()) + ":" + std::to_string(::getgid());
    // 416 is 0640 in decimal: 6 * 64 + 4 * 8.
    EXPECT_EQ(ours["etc/foo.conf"], "a = 1\nb = 2\nc = 3\nd = 4\n|416|" + owner);
    EXPECT_EQ(ours["etc/foo.conf.bak"], "a = 1\nb = mine\nc = 3\n|416|" + owner);
    for (const char* file : {"etc/foo.conf", "etc/foo.conf.bak"}) {
        // Only the part before the first '|' is compared, since mode and owner may differ for
        // these two files. They are then erased from both maps, so that the remaining files have
        // to match in mode and owner too.
        EXPECT_EQ(ours[file].substr(0, ours[file].find('|')),
                  theirs[file].substr(0, theirs[file].find('|')));
        ours.erase(file);
        theirs.erase(file);
    }
    EXPECT_EQ(ours, theirs);

    // Again, with the FILE.bak of the first round there: it is replaced, as pacdiff's cp does.
    fixture::write_file(path, "newer\n");
    // The first plan no longer fits, as the files have changed since; the second round needs its
    // own.
    const auto again_plan = plan_of(system, path, "replace");
    const auto again =
        fixture::run_backend(system, {"resolve-pacnew", path, "replace", again_plan});
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    // What the first round put in place is now the backup; the user's "b = mine" version is gone
    // after the second.
    EXPECT_EQ(fixture::read_file(other + ".bak"), "a = 1\nb = 2\nc = 3\nd = 4\n");
    EXPECT_EQ(fixture::read_file(other), "newer\n");
    std::size_t leftovers = 0;
    // The comparison adds 0 or 1 for each name in etc/ itself; subdirectories are not searched.
    for (const auto& entry : fs::directory_iterator(system.root() / "etc"))
        leftovers += entry.path().filename().string().find(".larkspur-") != std::string::npos;
    EXPECT_EQ(leftovers, 0u);
}

TEST(ResolvePacnew, KeepAndDeleteRemoveAsPacdiffsRemoveDoes)
{
    struct Case {
        std::string file;
        std::string action;
        // ROOT stands for the system's root directory, which is not known until the loop builds a
        // system for the case.
        std::string closing;
    };
    const Case cases[] = {
        {"etc/foo.conf.pacnew", "keep", "kept ROOT/etc/foo.conf, removed ROOT/etc/foo.conf.pacnew"},
        {"etc/bar.conf.pacsave", "keep",
         "kept ROOT/etc/bar.conf, removed ROOT/etc/bar.conf.pacsave"},
        {"etc/gone.conf.pacsave", "delete", "removed ROOT/etc/gone.conf.pacsave"},
        // A .pacsave whose file is gone takes the file's place without a backup.
        {"etc/gone.conf.pacsave", "replace", "ROOT/etc/gone.conf replaced by its .pacsave"},
    };
    for (const auto& test : cases) {
        // New systems for each case: two cases use gone.conf.pacsave, and the first of them
        // removes it.
        const auto system = pacnew_system();
        const auto twin = pacnew_system();
        const std::string path = at(system, test.file);
        const std::string root = system.root().string();
        const auto plan = plan_of(system, path, test.action);
        const auto run = fixture::run_backend(system, {"resolve-pacnew", path, test.action, plan});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        const auto lines = fixture::stream_of(run.out);
        std::string closing = test.closing;
        // A loop, because the closing message of 'keep' names two paths and so holds the
        // placeholder twice.
        for (std::size_t at_root; (at_root = closing.find("ROOT")) != std::string::npos;)
            closing.replace(at_root, 4, root);
        EXPECT_EQ(fixture::text_of(fixture::complete_of(lines).at("message")), closing);
        // One change, one message. Even 'replace' logs a single line here, as there is no old file
        // to keep, whereas replacing foo.conf logs two.
        EXPECT_EQ(fixture::log_messages(lines).size(), 1u) << run.out;

        const std::string twin_path = at(twin, test.file);
        // Cuts at the last dot: etc/gone.conf.pacsave gives etc/gone.conf. The first dot would
        // already cut off ".conf", or part of the root.
        const std::string twin_other = twin_path.substr(0, twin_path.rfind('.'));
        // 'keep' and 'delete' both come down to removing the file; they differ only in the kinds
        // they accept and in the closing message.
        run_pacdiff_moves(test.action == "replace"
                              ? "mv -v '" + twin_path + "' '" + twin_other + "'"
                              : "rm -v '" + twin_path + "'");
        // No file is exempt here, unlike in the test above: with no old file whose owner and mode
        // could be kept, a replacement ends up as mv leaves it.
        EXPECT_EQ(etc_files(system), etc_files(twin)) << test.file << " " << test.action;
        EXPECT_FALSE(fixture::lock_exists(system));
    }
}

TEST(ResolvePacnew, BadInputChangesNothingAndLeavesNoLock)
{
    const auto system = pacnew_system();
    const std::string pacnew = at(system, "etc/foo.conf.pacnew");
    // A genuine plan for 'replace', used twice below: with the wrong action, and with the right
    // action after the file has changed.
    const std::string valid_plan = plan_of(system, pacnew, "replace");
    struct Case {
        std::vector<std::string> operands;
        // 2 for operands that are refused as they stand, 1 for a request that is well formed but
        // fails against the system.
        int exit_code;
        std::string message;
    };
    const std::string unlisted = at(system, "etc/unlisted.conf.pacsave");
    // The unlisted file exists, so its refusal depends on the listing and not on the disk. The
    // path with '/../' ends in .pacnew and passes the operand check, but its spelling matches no
    // listed path.
    const Case cases[] = {
        {{"resolve-pacnew"}, 2, "missing operand: path"},
        {{"resolve-pacnew", pacnew}, 2, "missing operand: action"},
        {{"resolve-pacnew", "etc/foo.conf.pacnew", "keep"},
         2,
         "invalid path 'etc/foo.conf.pacnew': the absolute path of a .pacnew or .pacsave file"},
        {{"resolve-pacnew", at(system, "etc/foo.conf"), "keep"},
         2,
         "invalid path '" + at(system, "etc/foo.conf") +
             "': the absolute path of a .pacnew or .pacsave file"},
        {{"resolve-pacnew", pacnew, "merge"},
         2,
         "unknown action 'merge' (expected \"keep\", \"replace\" or \"delete\")"},
        {{"resolve-pacnew", pacnew, "delete"},
         2,
         "'delete' removes a .pacsave; a .pacnew goes with 'keep'"},
        {{"resolve-pacnew", pacnew, "keep", "xyz"}, 2, "invalid plan: not 64 hexadecimal digits"},
        {{"preflight-resolve-pacnew", pacnew, "Keep"},
         2,
         "unknown action 'Keep' (expected \"keep\", \"replace\" or \"delete\")"},
        {{"pacnew-diff", "/etc/foo.conf.pacorig"},
         2,
         "invalid path '/etc/foo.conf.pacorig': the absolute path of a .pacnew or .pacsave file"},
        {{"resolve-pacnew", unlisted, "keep"},
         1,
         "'" + unlisted + "' is no .pacnew or .pacsave file that list-pacnew lists"},
        {{"preflight-resolve-pacnew", unlisted, "delete"},
         1,
         "'" + unlisted + "' is no .pacnew or .pacsave file that list-pacnew lists"},
        {{"pacnew-diff", unlisted},
         1,
         "'" + unlisted + "' is no .pacnew or .pacsave file that list-pacnew lists"},
        {{"resolve-pacnew", pacnew + "/../foo.conf.pacnew", "keep"},
         1,
         "'" + pacnew +
             "/../foo.conf.pacnew' is no .pacnew or .pacsave file that list-pacnew lists"},
        // A plan of another action, or of the files as they were: nothing is applied.
        {{"resolve-pacnew", pacnew, "keep", valid_plan},
         1,
         "the transaction changed since its preflight"},
    };
    // One snapshot serves all the cases, because none of them may change a file; a case that did
    // would also fail those after it.
    const auto before = etc_files(system);
    for (const auto& test : cases) {
        const auto run = fixture::run_backend(system, test.operands);
        EXPECT_EQ(run.exit_code, test.exit_code) << test.message << run.out;
        // Once resolve-pacnew has started its stream, an error arrives as the closing line. Usage
        // errors come before the stream, and the other two commands have none, so there the output
        // is a plain error document.
        const bool streamed = test.operands[0] == "resolve-pacnew" && test.exit_code == 1;
        if (streamed) {
            EXPECT_EQ(
                fixture::text_of(fixture::complete_of(fixture::stream_of(run.out)).at("message")),
                test.message);
        } else {
            EXPECT_EQ(run.out, json::to_json(ErrorResponse{test.message}) + "\n");
        }
        EXPECT_EQ(etc_files(system), before) << test.message;
        EXPECT_FALSE(fixture::lock_exists(system)) << test.message;
    }

    // The file changed after the preflight: its plan is stale.
    fixture::write_file(system.root() / "etc/foo.conf", "changed meanwhile\n");
    // Path and action are those the plan was made for, so only the new contents of foo.conf can
    // make it differ: the plan depends on contents, not just on names.
    const auto stale =
        fixture::run_backend(system, {"resolve-pacnew", pacnew, "replace", valid_plan});
    EXPECT_EQ(stale.exit_code, 1);
    EXPECT_EQ(fixture::text_of(fixture::complete_of(fixture::stream_of(stale.out)).at("message")),
              "the transaction changed since its preflight");
    EXPECT_TRUE(fs::exists(pacnew));
    // The backup comes first in a replacement, so its absence shows that the run stopped before
    // the first step.
    EXPECT_FALSE(fs::exists(system.root() / "etc/foo.conf.bak"));
    EXPECT_FALSE(fixture::lock_exists(system));

    // Another run holds the lock: nothing changes, and its lock file stays.
    fixture::write_file(system.db_path() / "db.lck", "");
    // No plan is passed, so the run cannot end on a stale one after the change above; the lock is
    // what stops it.
    const auto locked = fixture::run_backend(system, {"resolve-pacnew", pacnew, "keep"});
    EXPECT_EQ(locked.exit_code, 1);
    EXPECT_TRUE(fixture::text_of(fixture::complete_of(fixture::stream_of(locked.out)).at("message"))
                    .starts_with("starting the transaction: unable to lock database"))
        << locked.out;
    EXPECT_TRUE(fs::exists(pacnew));
    // A run that failed to take the lock must not remove it on its way out, or it would unlock the
    // database under its holder.
    EXPECT_TRUE(fixture::lock_exists(system));
}

} // namespace
} // namespace larkspur
