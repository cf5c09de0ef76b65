// package-files, file-owner, required-by, set-reason, preflight-set-reason and check-files end to
// end: the real program against fixture systems whose files are on the root, with pacman on the
// same root (-Ql, -Qo, -Qi, -D, -Qk, -Qkk, -Qdt) as the oracle.

#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"
#include "pacman_output.hpp"
#include "query_check.hpp"
#include "stream_check.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using namespace query_check;
using fixture::complete_of;
using fixture::lines_of;
using fixture::lock_exists;
using fixture::PackageSpec;
using fixture::pacman_items;
using fixture::pacman_records;
using fixture::Reason;
using fixture::stream_of;

// The trailing slash lets a test append a path as a files list holds it, without a leading slash:
// root_of(system) + "usr/bin/tool" is the absolute path that both pacman and the program print.
std::string root_of(const fixture::System& system)
{
    return system.root().string() + "/";
}

// Packages whose files are on the root: "tool" and "tool-extra" (a name that starts like
// another), a shared directory, a symlink, and a directory of its own.
std::vector<PackageSpec> files_installed()
{
    // "usr/share/tool/" stands in .files alone, so it is listed for tool with no content to go
    // with it. The epoch in zeta's version puts a colon into the version that the lookups have to
    // cope with.
    return {
        {.name = "tool",
         .version = "1.0-1",
         .files = {"usr/share/tool/"},
         .contents = {{"usr/bin/tool", "#!/bin/sh\n"}, {"etc/tool.conf", "a = 1\n"}},
         .links = {{"usr/bin/tl", "tool"}}},
        {.name = "tool-extra", .version = "2-3", .contents = {{"usr/bin/tool-extra", "extra\n"}}},
        {.name = "zeta", .version = "1:0.5-1", .contents = {{"usr/lib/libzeta.so", "zeta\n"}}},
    };
}

TEST(PackageFiles, ListsWhatPacmanListsWithWhatIsOnDiskNow)
{
    // The disk is changed only after build(), so the local database still lists the old state. The
    // listing must take its paths from the database and its types from the disk.
    const auto system = system_with(files_installed(), {}).build();
    const std::string root = root_of(system);
    fs::remove(system.root() / "etc/tool.conf");
    fs::create_directories(system.root() / "usr/share");
    // create_symlink throws if the name is taken, so this relies on build() having left
    // usr/share/tool off the disk. The target does not exist either: a lookup that followed the
    // link would report "missing", and only one that looks at the link itself gives "link".
    fs::create_symlink("/nowhere", system.root() / "usr/share/tool");

    for (const std::string name : {"tool", "tool-extra", "zeta"}) {
        const auto reply = reply_of(system, {"package-files", name});
        EXPECT_EQ(reply.at("package"), name.c_str());
        std::vector<std::string> pacman_lines;
        // Each -Ql line is the package name, a space and the path. Cutting at the first space
        // keeps spaces inside the path, as a package name has none: "tool /r/usr/bin/tool" leaves
        // "/r/usr/bin/tool".
        for (const auto& line : lines_of(fixture::pacman_out(system, {"-Ql", name})))
            pacman_lines.push_back(line.substr(line.find(' ') + 1));
        // Both sides are vectors, so the order of the files has to match pacman's too, not only
        // the set of them.
        EXPECT_EQ(fixture::field_of_each(reply, "files", "path"), pacman_lines) << name;
    }

    const auto reply = reply_of(system, {"package-files", "tool"});
    // Keyed by path because only the types matter here; the order was compared with pacman's
    // above.
    std::map<std::string, std::string> types;
    for (const auto& file : reply.at("files").as_array())
        types[std::string(file.at("path").as_string())] = file.at("type").as_string();
    const std::map<std::string, std::string> expected{
        {root + "etc/", "directory"},
        {root + "etc/tool.conf", "missing"},
        {root + "usr/", "directory"},
        {root + "usr/bin/", "directory"},
        {root + "usr/bin/tl", "link"},
        {root + "usr/bin/tool", "file"},
        // A directory the package lists that is a symlink now.
        {root + "usr/share/tool/", "link"},
    };
    EXPECT_EQ(types, expected);
}

TEST(PackageFiles, ANameNotInstalledIsAnError)
{
    const auto system = system_with(files_installed(), {}).build();
    // "tool-" begins the entries of tool and tool-extra, and names neither.
    for (const std::string name : {"nosuch", "tool-", "tool-extra-2", "to"})
        expect_failure(system, {"package-files", name}, "package '" + name + "' is not installed",
                       "package '" + name + "' is not installed");
    // Leaving the operand out is a usage error, marked by the trailing 2, unlike a well-formed
    // name that merely is not installed.
    expect_failure(system, {"package-files"}, "missing operand: name", "missing operand: name", 2);
}

// The owners pacman -Qo names, as {name version}, and the path it prints; none when it says no
// package owns it.
std::pair<std::string, std::vector<std::string>> pacman_owners(const fixture::System& system,
                                                               const std::string& path)
{
    // The exit status is not looked at, because a path without an owner is an expected case:
    // standard output then holds no owner line, the loop adds nothing, and both results stay
    // empty.
    const auto run = fixture::run_pacman(system, {"-Qo", path});
    std::string printed;
    std::vector<std::string> owners;
    for (const auto& line : lines_of(run.out)) {
        // " is owned by " is 13 characters long, so the owner begins 13 past the match.
        // "/r/usr/bin/tool is owned by alpha 1-1" gives the path "/r/usr/bin/tool" and the owner
        // "alpha 1-1". With several owners the path is the same on every line, so overwriting it
        // is harmless.
        const auto owned = line.find(" is owned by ");
        printed = line.substr(0, owned);
        owners.push_back(line.substr(owned + 13));
    }
    return {printed, owners};
}

TEST(FileOwner, AgreesWithPacman)
{
    // alpha claims usr/bin/tool through .files only, so the file has two owners in the database
    // while its content comes from tool alone.
    auto installed = files_installed();
    // Two packages that list the same file: pacman names the first by name only.
    installed.push_back(
        {.name = "alpha", .version = "1-1", .files = {"usr/", "usr/bin/", "usr/bin/tool"}});
    const auto system = system_with(installed, {}).build();
    const std::string root = root_of(system);
    fs::create_directories(system.root() / "srv");
    // The relative target stays within the fixture root: from srv, ../usr/bin is the root's own
    // usr/bin. No package lists srv/bin, so srv/bin/tool-extra finds an owner only if the
    // directory part is resolved first.
    fs::create_symlink("../usr/bin", system.root() / "srv/bin");

    const std::vector<std::string> paths{
        root + "usr/bin/tool",         // a file, two owners listed
        root + "usr/bin/tool-extra",   // a file, one owner
        root + "usr/bin/",             // a directory of several packages
        root + "usr/bin",              // the same without its slash
        root + "usr/bin/tl",           // a symlink: itself, not its target
        root + "srv/bin/tool-extra",   // through a symlinked directory
        root + "usr/share/tool/",      // a directory of one package
        root + "usr/share/tool/gone/", // missing, with a slash: a directory
        root + "etc/../usr/bin/tool",  // resolved
        root + "etc/nothing",          // owned by nobody
        root,                          // the root itself
        "/proc/self",                  // outside the root
    };
    // pacman is asked about the very same string in each round, so the expectation follows
    // whatever it makes of slashes, links and "..", and a new case needs only a new path in the
    // list.
    for (const auto& path : paths) {
        const auto reply = reply_of(system, {"file-owner", path});
        const auto [printed, owners] = pacman_owners(system, path);
        std::vector<std::string> ours;
        for (const auto& owner : reply.at("owners").as_array())
            ours.push_back(std::string(owner.at("name").as_string()) + " " +
                           std::string(owner.at("version").as_string()));
        EXPECT_EQ(ours, owners) << path;
        // Where pacman names no owner it gives no path on standard output, so there is nothing to
        // hold the reply's path against.
        if (!owners.empty()) {
            EXPECT_EQ(reply.at("path"), printed.c_str()) << path;
        }
    }
    // Spelled out without pacman, so that the resolved form is fixed here: srv/bin becomes usr/bin
    // and the last component stays as it was.
    EXPECT_EQ(reply_of(system, {"file-owner", root + "srv/bin/tool-extra"}).at("path"),
              (root + "usr/bin/tool-extra").c_str());
}

TEST(FileOwner, APathThatIsNotAbsoluteOrNotUtf8IsAUsageError)
{
    const auto system = system_with(files_installed(), {}).build();
    expect_failure(system, {"file-owner", "usr/bin/tool"},
                   "the path is not absolute: 'usr/bin/tool'",
                   "the path is not absolute: 'usr/bin/tool'", 2);
    // An empty operand counts as given and fails the test for an absolute path; only an absent one
    // is "missing", as the last case shows.
    expect_failure(system, {"file-owner", ""}, "the path is not absolute: ''",
                   "the path is not absolute: ''", 2);
    // The byte 0xff occurs nowhere in valid UTF-8. The path starts with a slash, so it is the
    // encoding that is refused here and not a relative path.
    expect_failure(system, {"file-owner", "/usr/\xff"}, "the path is not valid UTF-8",
                   "the path is not valid UTF-8", 2);
    expect_failure(system, {"file-owner"}, "missing operand: path", "missing operand: path", 2);
}

// Paths as a files list may hold them: a space, quotes and a backslash (JSON escapes them),
// non-ASCII, a path of some 650 bytes; and a package whose files entry is gone, which libalpm
// reads as an empty list.
TEST(PackageFiles, OddPathsAndAMissingFilesEntryAsPacmanSeesThem)
{
    const std::string odd = "usr/share/odd/";
    // Three components of 200 bytes keep each name below the usual limit of 255 for one file name,
    // while the whole path comes to 616 bytes before the root is added.
    const std::string long_path =
        odd + std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f');
    // The literal with the non-ASCII name is split before "e-" on purpose: a hex escape takes
    // every hex digit that follows, so "\x9fe" in one piece would be read as a single, oversized
    // escape.
    const auto system =
        system_with(
            {{.name = "odd",
              .version = "1-1",
              .contents = {{odd + "with space.txt", "a"},
                           {odd + "quote\"and\\backslash", "b"},
                           {odd + "gr\xc3\xbc\xc3\x9f"
                                  "e-\xe5\x90\x8d.txt",
                            "c"},
                           {long_path, "d"}}},
             {.name = "unlisted", .version = "1-1", .contents = {{"usr/share/unlisted/x", "x"}}}},
            {})
            .build();
    const std::string root = root_of(system);
    // Entries of the local database are directories named after package, version and release, here
    // "unlisted-1-1". Only the files entry inside is deleted, so the package still counts as
    // installed, and the directory being iterated keeps its entries.
    for (const auto& entry : fs::directory_iterator(system.local_db()))
        if (entry.path().filename().string().starts_with("unlisted-"))
            fs::remove(entry.path() / "files");

    std::vector<std::string> pacman_paths;
    for (const auto& line : lines_of(fixture::pacman_out(system, {"-Ql", "odd"})))
        pacman_paths.push_back(line.substr(line.find(' ') + 1));
    const auto reply = reply_of(system, {"package-files", "odd"});
    const auto paths = fixture::field_of_each(reply, "files", "path");
    EXPECT_EQ(paths, pacman_paths);
    // Nine paths: usr/, usr/share/ and usr/share/odd/, the three short names, the two long
    // directories and the long file. The count also keeps the comparison above from passing on two
    // empty lists.
    EXPECT_EQ(paths.size(), 9U);
    for (const auto& path : paths) {
        const auto [printed, owners] = pacman_owners(system, path);
        const auto owner = reply_of(system, {"file-owner", path});
        EXPECT_EQ(owner.at("path"), printed.c_str());
        // The list includes shared directories such as usr/, which unlisted would own as well if
        // its files entry had not been removed. That removal is why odd is the single owner
        // throughout.
        EXPECT_EQ(fixture::field_of_each(owner, "owners", "name"), std::vector<std::string>{"odd"});
        EXPECT_EQ(owners, std::vector<std::string>{"odd 1-1"}) << path;
    }

    // The raw output is compared to fix the form of an empty answer: "files" is present as an
    // empty array, and the line ends in a newline.
    EXPECT_EQ(fixture::run_backend(system, {"package-files", "unlisted"}).out,
              "{\"package\":\"unlisted\",\"files\":[]}\n");
    EXPECT_EQ(fixture::pacman_out(system, {"-Ql", "unlisted"}), "");
    // The file itself is still on the disk. Ownership comes from the files entry alone, so without
    // that entry the answer is an empty owners list and no error.
    EXPECT_EQ(reply_of(system, {"file-owner", root + "usr/share/unlisted/x"}).at("owners"),
              boost::json::array());
    EXPECT_TRUE(pacman_owners(system, root + "usr/share/unlisted/x").second.empty());
}

// lib is needed by name (app), through a provision (tool, via libfoo.so) and optionally
// (viewer); old wants a version lib does not have. app is needed by top, and optionally by
// both, which needs it through a dependency too; viewer is needed by fan, which is not
// followed to from lib, since viewer reaches it only optionally.
std::vector<PackageSpec> dependents_installed()
{
    // lib is at 1.5-1, so app's "lib>=1" holds and old's "lib<1" does not, which keeps old out of
    // every answer. tool asks for libfoo.so without a version, and lib's provision of libfoo.so=1
    // meets that.
    return {
        {.name = "app", .version = "1-1", .depends = {"lib>=1"}},
        {.name = "both", .version = "1-1", .depends = {"app"}, .optdepends = {"lib: maybe"}},
        {.name = "deep", .version = "1-1", .depends = {"top"}},
        {.name = "fan", .version = "1-1", .depends = {"viewer"}},
        {.name = "lib", .version = "1.5-1", .provides = {"libfoo.so=1"}},
        {.name = "old", .version = "1-1", .depends = {"lib<1"}},
        {.name = "tool", .version = "1-1", .depends = {"libfoo.so"}},
        {.name = "top", .version = "1-1", .depends = {"app", "tool"}, .optdepends = {"app: x"}},
        {.name = "viewer", .version = "1-1", .optdepends = {"lib: to view"}},
    };
}

// Flattens each entry to one string, such as "app 1" or "both 1 optional", in the order of the
// reply, so one vector comparison checks names, depths, flags and order together.
std::vector<std::string> required_by_entries(const boost::json::object& reply)
{
    std::vector<std::string> out;
    for (const auto& entry : reply.at("required_by").as_array())
        out.push_back(std::string(entry.at("name").as_string()) + " " +
                      std::to_string(entry.at("depth").to_number<int>()) +
                      (entry.at("optional").as_bool() ? " optional" : ""));
    return out;
}

TEST(RequiredBy, FirstDepthIsPacmansRequiredByAndOptionalFor)
{
    const auto system = system_with(dependents_installed(), {}).build();
    for (const auto& package : dependents_installed()) {
        const auto reply = reply_of(system, {"required-by", package.name});
        EXPECT_EQ(reply.at("package"), package.name.c_str());
        // With one name -Qi prints one record. The assertion on its size comes before record[0] is
        // read, as an empty vector would make that access undefined.
        const auto record = pacman_records(fixture::pacman_out(system, {"-Qi", package.name}));
        ASSERT_EQ(record.size(), 1U);
        std::set<std::string> pacman_required;
        std::set<std::string> pacman_optional;
        // pacman writes the word "None" for an empty list, which would otherwise be taken for a
        // package of that name.
        for (const auto& name : pacman_items(record[0], "Required By"))
            if (name != "None")
                pacman_required.insert(name);
        // pacman names a package in both lists when it has both kinds of dependency, while the
        // reply has it once, as required. For app, top is in "Required By" and "Optional For", so
        // it is dropped from the optional set here.
        for (const auto& name : pacman_items(record[0], "Optional For"))
            if (name != "None" && !pacman_required.contains(name))
                pacman_optional.insert(name);
        std::set<std::string> required;
        std::set<std::string> optional;
        // No depth operand was given, so the default of 1 applies and each entry has to be a
        // direct dependent.
        for (const auto& entry : reply.at("required_by").as_array()) {
            EXPECT_EQ(entry.at("depth").to_number<int>(), 1);
            (entry.at("optional").as_bool() ? optional : required)
                .insert(std::string(entry.at("name").as_string()));
        }
        EXPECT_EQ(required, pacman_required) << package.name;
        EXPECT_EQ(optional, pacman_optional) << package.name;
    }
}

TEST(RequiredBy, WalksBreadthFirstToTheDepthAndStopsAtOptionalOnes)
{
    const auto system = system_with(dependents_installed(), {}).build();
    // From lib to depth 100: app, both, tool and viewer are direct; app and tool lead to top at 2,
    // and top to deep at 3. app also leads to both, which is already listed and keeps depth 1 and
    // its optional flag. fan is absent because viewer is optional, yet asking about viewer itself
    // finds it. Depth 0 is a valid request with an empty answer.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
        {{"lib"}, {"app 1", "both 1 optional", "tool 1", "viewer 1 optional"}},
        {{"lib", "0"}, {}},
        // both is listed where it is first reached, and followed where it needs lib.
        {{"lib", "2"}, {"app 1", "both 1 optional", "tool 1", "viewer 1 optional", "top 2"}},
        {{"lib", "100"},
         {"app 1", "both 1 optional", "tool 1", "viewer 1 optional", "top 2", "deep 3"}},
        // top wants app both ways: required.
        {{"app", "5"}, {"both 1", "top 1", "deep 2"}},
        {{"deep", "5"}, {}},
        {{"viewer", "3"}, {"fan 1"}},
    };
    for (const auto& [operands, expected] : cases) {
        std::vector<std::string> command{"required-by"};
        command.insert(command.end(), operands.begin(), operands.end());
        EXPECT_EQ(required_by_entries(reply_of(system, command)), expected) << label_of(command);
    }
    expect_failure(system, {"required-by", "nosuch"}, "package 'nosuch' is not installed",
                   "package 'nosuch' is not installed");
}

// Gives an empty string if pacman prints no record. The text is pacman's own wording, so the
// caller compares it between two systems and not with the words "explicit" and "dependency".
std::string reason_of(const fixture::System& system, const std::string& name)
{
    const auto record = pacman_records(fixture::pacman_out(system, {"-Qi", name}));
    return record.empty() ? "" : pacman_value(record[0], "Install Reason");
}

TEST(SetReason, ChangesTheReasonAsPacmanDashDDoesAndReleasesTheLock)
{
    // Two systems built from the same packages: the program changes one and pacman the other, so
    // after each step they can be compared without either tool having touched the other's
    // database.
    const auto system = system_with(dependents_installed(), {}).build();
    const auto pacman_system = system_with(dependents_installed(), {}).build();
    // The second change repeats the first, so setting a reason that already holds must also
    // succeed with pacman's message. The third takes lib back, which covers both directions.
    const std::vector<std::pair<std::string, std::string>> changes{
        {"lib", "dependency"}, {"lib", "dependency"}, {"lib", "explicit"}, {"app", "dependency"}};
    for (const auto& [name, reason] : changes) {
        const auto run = fixture::run_backend(system, {"set-reason", name, reason});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const auto pacman = fixture::run_pacman(
            pacman_system, {"-D", reason == "explicit" ? "--asexplicit" : "--asdeps", name});
        EXPECT_EQ(pacman.exit_code, 0) << pacman.err;
        const auto lines = stream_of(run.out);
        // The stream holds nothing but its closing line: no progress or other event comes before
        // it.
        EXPECT_EQ(lines.size(), 1U);
        const auto complete = complete_of(lines);
        EXPECT_EQ(complete.at("success"), true);
        // pacman's output ends in a newline that the message leaves out, so it is added before
        // comparing.
        EXPECT_EQ(std::string(complete.at("message").as_string()) + "\n", pacman.out);
        EXPECT_EQ(reason_of(system, name), reason_of(pacman_system, name));
        // Checked after each change and not just at the end, since a lock left behind would make
        // the next change fail for a reason that is harder to trace.
        EXPECT_FALSE(lock_exists(system));
    }
    // Compares all installed packages, so a change that also altered the reason of a package not
    // named in it would show up here.
    EXPECT_EQ(fixture::installed_with_reasons(system),
              fixture::installed_with_reasons(pacman_system));
}

TEST(SetReason, BadInputAndALockedDatabaseChangeNothing)
{
    const auto system = system_with(dependents_installed(), {}).build();
    const auto before = fixture::db_snapshot(system);
    // The two texts are the same message, the second with its double quotes escaped as JSON writes
    // them.
    expect_failure(system, {"set-reason", "lib", "asdeps"},
                   "unknown reason 'asdeps' (expected \"explicit\" or \"dependency\")",
                   "unknown reason 'asdeps' (expected \\\"explicit\\\" or \\\"dependency\\\")", 2);
    expect_failure(system, {"set-reason", "lib"}, "missing operand: reason",
                   "missing operand: reason", 2);
    // The preflight is held to the same rule for its reason operand, and an empty reason is
    // refused as an unknown one, not as a missing operand.
    expect_failure(system, {"preflight-set-reason", "lib", ""},
                   "unknown reason '' (expected \"explicit\" or \"dependency\")",
                   "unknown reason '' (expected \\\"explicit\\\" or \\\"dependency\\\")", 2);

    // Both operands are well formed here, so this is a failure of the operation: exit status 1,
    // with a closing stream line that has success false, where bad operands give 2.
    const auto missing = fixture::run_backend(system, {"set-reason", "nosuch", "explicit"});
    EXPECT_EQ(missing.exit_code, 1);
    const auto failed = complete_of(stream_of(missing.out));
    EXPECT_EQ(failed.at("success"), false);
    EXPECT_EQ(failed.at("message"), "package 'nosuch' is not installed");
    EXPECT_EQ(fixture::db_snapshot(system), before);

    // libalpm takes the lock by creating this file and fails if it exists, so an empty file is
    // enough to stand for another running pacman.
    fixture::write_file(system.db_path() / "db.lck", "");
    const auto locked = fixture::run_backend(system, {"set-reason", "lib", "dependency"});
    EXPECT_EQ(locked.exit_code, 1);
    const auto complete = complete_of(stream_of(locked.out));
    EXPECT_EQ(complete.at("success"), false);
    EXPECT_TRUE(std::string(complete.at("message").as_string()).find("unable to lock database") !=
                std::string::npos)
        << complete.at("message");
    // The lock belongs to someone else in this case. A run that could not take it must leave it in
    // place, or it would open the database to a second writer.
    EXPECT_TRUE(lock_exists(system));
    // The test made the lock, so the test removes it, which puts the directory back as it was when
    // the first snapshot was taken.
    fs::remove(system.db_path() / "db.lck");
    EXPECT_EQ(fixture::db_snapshot(system), before);
}

TEST(PreflightSetReason, NamesThePackageThatWouldBecomeAnOrphan)
{
    auto installed = dependents_installed();
    // Installed as a dependency and needed by nothing, dep is an orphan from the start. It shows
    // that the answer holds only new orphans.
    installed.push_back({.name = "dep", .version = "1-1", .reason = Reason::dependency});
    const auto system = system_with(installed, {}).build();
    // Each row is the package, the reason asked for, the reason it has now and the expected new
    // orphans. The rows can share one system because a preflight changes nothing, so old_reason
    // stays the same from row to row.
    const std::vector<std::tuple<std::string, std::string, std::string, std::vector<std::string>>>
        cases{
            {"deep", "dependency", "explicit", {"deep"}}, // nothing needs it
            {"fan", "dependency", "explicit", {"fan"}},
            {"lib", "dependency", "explicit", {}},    // needed by name and provision
            {"viewer", "dependency", "explicit", {}}, // needed optionally: no orphan
            {"deep", "explicit", "explicit", {}},
            {"dep", "dependency", "dependency", {}}, // an orphan already
            {"dep", "explicit", "dependency", {}},
        };
    const auto before = fixture::db_snapshot(system);
    for (const auto& [name, reason, old_reason, orphans] : cases) {
        const auto reply = reply_of(system, {"preflight-set-reason", name, reason});
        // The raw text fixes the order and spelling of the keys. Using orphans[0] is enough, as no
        // row expects more than one name; a row with two would need this string built differently.
        EXPECT_EQ(fixture::run_backend(system, {"preflight-set-reason", name, reason}).out,
                  "{\"package\":\"" + name + "\",\"old_reason\":\"" + old_reason +
                      "\",\"new_reason\":\"" + reason + "\",\"new_orphans\":" +
                      (orphans.empty() ? "[]" : "[\"" + orphans[0] + "\"]") + "}\n");
        EXPECT_EQ(strings_of(reply.at("new_orphans")), orphans) << name;
    }
    EXPECT_EQ(fixture::db_snapshot(system), before);
    expect_failure(system, {"preflight-set-reason", "nosuch", "explicit"},
                   "package 'nosuch' is not installed", "package 'nosuch' is not installed");

    // What it predicted is what pacman then lists as orphans.
    const auto orphans_before = lines_of(fixture::run_pacman(system, {"-Qdtq"}).out);
    // An assertion and not an expectation: if the change itself failed, the comparison of the two
    // lists below would say nothing about the prediction.
    ASSERT_EQ(fixture::run_backend(system, {"set-reason", "fan", "dependency"}).exit_code, 0);
    auto orphans_after = lines_of(fixture::run_pacman(system, {"-Qdtq"}).out);
    // Drops the names that were orphans before, here dep, and leaves those the change produced.
    // The result must equal the preflight's answer for fan in the table above.
    std::erase_if(orphans_after, [&](const std::string& name) {
        return std::ranges::find(orphans_before, name) != orphans_before.end();
    });
    EXPECT_EQ(orphans_after, std::vector<std::string>{"fan"});
}

// A directory without its trailing '/': pacman -Qk prints it with one, -Qkk without.
std::string without_slash(std::string path)
{
    // The length test keeps "/" itself whole; it would otherwise become an empty path.
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// What pacman -Qk and -Qkk report, in our words: "missing PATH", "PATH WORD", "PATH WORD backup"
// (a "backup file:" line), "NAME no mtree".
std::set<std::string> pacman_findings(const fixture::System& system,
                                      const std::vector<std::string>& names)
{
    // Several of pacman's phrases share one word. A file whose user and group both differ gives
    // "owner" twice, which the set below folds into one finding, just as the program reports the
    // word once.
    const std::map<std::string, std::string> words{
        {"Size mismatch", "size"},
        {"Modification time mismatch", "mtime"},
        {"Permissions mismatch", "mode"},
        {"UID mismatch", "owner"},
        {"GID mismatch", "owner"},
        {"SHA256 checksum mismatch", "checksum"},
        // pacman 6.0 checks the MD5 sum too.
        {"MD5 checksum mismatch", "checksum"},
        {"Symlink path mismatch", "checksum"},
        {"File type mismatch", "type"},
    };
    std::set<std::string> findings;
    // Both checks are run and merged, because a file may be reported by either or both of them. A
    // file missing in both runs is inserted twice and counts once.
    for (const std::string option : {"-Qk", "-Qkk"}) {
        std::vector<std::string> operands{option};
        operands.insert(operands.end(), names.begin(), names.end());
        const auto run = fixture::run_pacman(system, operands);
        // Warnings and plain lines may be on different streams, so both are read. Their relative
        // order is lost, which does not matter for a set.
        for (const auto& line : lines_of(run.err + run.out)) {
            if (line.ends_with(": no mtree file")) {
                findings.insert(line.substr(0, line.find(':')) + " no mtree");
                continue;
            }
            const bool backup = line.starts_with("backup file: ");
            if (!line.starts_with("warning: ") && !backup)
                continue;
            // 13 and 9 are the lengths of "backup file: " and "warning: ". The search for the next
            // ": " starts there, so it finds the one after the package name and not the one in the
            // prefix.
            const std::size_t prefix = backup ? 13 : 9;
            // From "warning: worn: /r/usr/bin/longer (Size mismatch)" the path is what lies
            // between "worn: " and the last " (", and the reason is the rest without " (" and ")",
            // hence the 3. Searching from the right allows a path that has " (" in it.
            const auto open = line.rfind(" (");
            const auto path_at = line.find(": ", prefix) + 2;
            const std::string path = without_slash(line.substr(path_at, open - path_at));
            const std::string why = line.substr(open + 2, line.size() - open - 3);
            // A reason that is neither this one nor in the table fails the test, so new wording
            // from pacman cannot be dropped unnoticed and make both sides agree by accident.
            if (why == "No such file or directory")
                findings.insert("missing " + path);
            else if (words.contains(why))
                findings.insert(path + " " + words.at(why) + (backup ? " backup" : ""));
            else
                ADD_FAILURE() << "pacman said: " << line;
        }
    }
    return findings;
}

// Puts the reply into the same phrases as pacman_findings, so the two sets compare directly. A
// modified file with several words gives one finding for each: "size" and "checksum" for one path
// become two entries.
std::set<std::string> our_findings(const boost::json::object& reply)
{
    std::set<std::string> findings;
    for (const auto& package : reply.at("packages").as_array()) {
        const std::string name(package.at("name").as_string());
        for (const auto& path : package.at("missing").as_array())
            findings.insert("missing " + without_slash(std::string(path.as_string())));
        for (const auto& modified : package.at("modified").as_array())
            for (const auto& what : modified.at("what").as_array())
                findings.insert(without_slash(std::string(modified.at("path").as_string())) + " " +
                                std::string(what.as_string()) +
                                (modified.at("backup").as_bool() ? " backup" : ""));
    }
    for (const auto& unchecked : reply.at("unchecked").as_array()) {
        // Needed because the finding below says "no mtree" whatever the reason was; another reason
        // would otherwise pass as this one.
        EXPECT_EQ(unchecked.at("reason"), "no mtree file");
        findings.insert(std::string(unchecked.at("name").as_string()) + " no mtree");
    }
    return findings;
}

// Every package with its mtree but "plain", which has none; "conf" has a backup file.
std::vector<PackageSpec> checked_installed()
{
    // Each file of worn is there for one kind of damage that worn_system does to it, and
    // usr/lib/kept stays untouched as the link's target. Changing a content here can change which
    // words are expected: "12345\n" must stay as long as its replacement.
    return {
        {.name = "clean",
         .version = "1-1",
         .contents = {{"usr/share/clean/a", "a\n"}},
         .mtree = true},
        {.name = "conf",
         .version = "1-1",
         .contents = {{"etc/conf.conf", "x = 1\n"}, {"usr/bin/conf", "conf\n"}},
         .backup = {"etc/conf.conf"},
         .mtree = true},
        {.name = "plain", .version = "1-1", .contents = {{"usr/share/plain/p", "p\n"}}},
        {.name = "worn",
         .version = "1-1",
         .files = {"usr/share/worn/dir/"},
         .contents = {{"usr/bin/same-size", "12345\n"},
                      {"usr/bin/longer", "short\n"},
                      {"usr/bin/chmodded", "m\n"},
                      {"usr/bin/chowned", "o\n"},
                      {"usr/bin/gone", "g\n"},
                      {"usr/bin/now-dir", "d\n"},
                      {"usr/bin/touched", "t\n"},
                      {"usr/lib/kept", "k\n"}},
         .links = {{"usr/lib/link", "kept"}},
         .mtree = true},
    };
}

fixture::System worn_system()
{
    auto builder = system_with(checked_installed(), {});
    // A file NoExtract kept from being installed is no finding.
    builder.option_line("NoExtract = usr/share/plain/p");
    auto system = builder.build();
    const fs::path root = system.root();
    // Nothing may report this absence, because the path matches the NoExtract line that was set
    // before the build.
    fs::remove(root / "usr/share/plain/p");
    // Rewritten within their old modification time: only the content differs.
    for (const auto& [file, content] : {std::pair{"usr/bin/same-size", "54321\n"},
                                        std::pair{"usr/bin/longer", "much longer\n"}}) {
        // The old time is read before the write and put back after it, or "mtime" would join the
        // findings. same-size goes from "12345\n" to "54321\n", 6 bytes each, so only the checksum
        // differs; longer differs in size as well.
        const auto mtime = fs::last_write_time(root / file);
        fixture::write_file(root / file, content);
        fs::last_write_time(root / file, mtime);
    }
    fs::permissions(root / "usr/bin/chmodded", fs::perms(0600));
    // Giving a file to another user needs root, so a test has to check for that before it calls
    // this function.
    EXPECT_EQ(::lchown((root / "usr/bin/chowned").c_str(), 1, 1), 0);
    fs::remove(root / "usr/bin/gone");
    // The file has to go first, as a directory cannot be created over it. What is found at the
    // path is then of another type than the one recorded.
    fs::remove(root / "usr/bin/now-dir");
    fs::create_directory(root / "usr/bin/now-dir");
    // Only the time moves, by an hour; content, size and mode stay, so the one finding is "mtime".
    fs::last_write_time(root / "usr/bin/touched",
                        fs::last_write_time(root / "usr/bin/touched") + std::chrono::hours(1));
    struct stat link {};
    // The times must be read before the link is removed, since the new link gets the current time.
    // Putting them back leaves the changed target as the only difference, reported as "checksum".
    EXPECT_EQ(::lstat((root / "usr/lib/link").c_str(), &link), 0);
    fs::remove(root / "usr/lib/link");
    fs::create_symlink("elsewhere", root / "usr/lib/link");
    const struct timespec times[2] = {link.st_atim, link.st_mtim};
    // AT_SYMLINK_NOFOLLOW sets the times of the link itself. Without it the call would go to the
    // target "elsewhere", which does not exist, and fail.
    EXPECT_EQ(::utimensat(AT_FDCWD, (root / "usr/lib/link").c_str(), times, AT_SYMLINK_NOFOLLOW),
              0);
    fs::remove(root / "usr/share/worn/dir");
    // The configuration file changed, as an administrator changes it.
    fixture::write_file(root / "etc/conf.conf", "x = 2 and more\n");
    return system;
}

TEST(CheckFiles, FindsWhatPacmanDashQkAndQkkFind)
{
    // The check comes before worn_system(), whose lchown would fail for another user and turn the
    // skip into a failure.
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing a file's owner needs root";
    const auto system = worn_system();
    const std::string root = root_of(system);
    const auto reply = reply_of(system, {"check-files"});
    // All four packages count as checked, including plain, for which nothing could be compared.
    EXPECT_EQ(reply.at("checked").to_number<int>(), 4);
    EXPECT_EQ(our_findings(reply), pacman_findings(system, {}));
    // A package without findings is left out of the list, so clean is absent, and plain appears
    // under "unchecked" instead.
    EXPECT_EQ(fixture::field_of_each(reply, "packages", "name"),
              (std::vector<std::string>{"conf", "worn"}));
    // The changed configuration file is listed as pacman lists it: a backup file, no error.
    const auto conf = fixture::run_backend(system, {"check-files", "conf"});
    EXPECT_EQ(conf.out,
              "{\"packages\":[{\"name\":\"conf\",\"missing\":[],\"modified\":[{\"path\":\"" + root +
                  "etc/conf.conf\",\"what\":[\"size\",\"checksum\"],\"backup\":true}]}],"
                  "\"unchecked\":[],\"checked\":1}\n");

    // The whole record of one package, paths in mtree order, words in their fixed order.
    const auto worn = fixture::run_backend(system, {"check-files", "worn"});
    // The type found in the files list first, then the mtree's findings in its order.
    const auto entry = [&](const std::string& path, const std::string& what) {
        // Builds the JSON of one modified file. The words are passed with their quotes because an
        // entry may have several, and backup is fixed to false as worn has no backup files.
        return "{\"path\":\"" + root + path + "\",\"what\":[" + what + "],\"backup\":false}";
    };
    // A file that is missing or of the wrong type is settled by that one finding: gone is not
    // listed again as modified, and now-dir has "type" and no mode or size beside it.
    EXPECT_EQ(
        worn.out,
        "{\"packages\":[{\"name\":\"worn\",\"missing\":[\"" + root + "usr/bin/gone\",\"" + root +
            "usr/share/worn/dir/\"],\"modified\":[" + entry("usr/bin/now-dir", "\"type\"") + "," +
            entry("usr/bin/chmodded", "\"mode\"") + "," + entry("usr/bin/chowned", "\"owner\"") +
            "," + entry("usr/bin/longer", "\"size\",\"checksum\"") + "," +
            entry("usr/bin/same-size", "\"checksum\"") + "," +
            entry("usr/bin/touched", "\"mtime\"") + "," + entry("usr/lib/link", "\"checksum\"") +
            "]}],\"unchecked\":[],\"checked\":1}\n");
    // Without an mtree nothing can be compared: unchecked, and no file of it said to differ.
    const auto plain = fixture::run_backend(system, {"check-files", "plain"});
    // The deleted file of plain is not listed as missing either, since NoExtract covers it; the
    // package shows up under "unchecked" only.
    EXPECT_EQ(plain.out, "{\"packages\":[],\"unchecked\":[{\"name\":\"plain\",\"reason\":\"no "
                         "mtree file\"}],\"checked\":1}\n");
    EXPECT_EQ(our_findings(fixture::parse_object(plain.out)), pacman_findings(system, {"plain"}));

    const auto clean = fixture::run_backend(system, {"check-files", "clean"});
    EXPECT_EQ(clean.out, "{\"packages\":[],\"unchecked\":[],\"checked\":1}\n");
    expect_failure(system, {"check-files", "nosuch"}, "package 'nosuch' is not installed",
                   "package 'nosuch' is not installed");
}

TEST(CheckFiles, ManyPackagesOnSeveralThreadsGiveTheSameAnswerAsOneByOne)
{
    std::vector<PackageSpec> installed;
    // Numbers from 100 to 139 keep every name the same length, so none is the beginning of
    // another. Packages 0, 7, 14, 21, 28 and 35 have no mtree, which spreads the unchecked ones
    // among the rest.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "pkg" + std::to_string(100 + i);
        installed.push_back(
            {.name = name,
             .version = "1-1",
             .contents = {{"usr/share/" + name + "/a", name}, {"usr/share/" + name + "/b", "b"}},
             .mtree = i % 7 != 0});
    }
    const auto system = system_with(installed, {}).build();
    // Every third package is changed, 14 in all. "changed" has 7 bytes and the old content, such
    // as "pkg103", has 6, so the size differs whatever the clock says. Packages 0 and 21 have no
    // mtree as well, so for them the change goes unseen and only "no mtree" is reported.
    for (int i = 0; i < 40; i += 3)
        fixture::write_file(system.root() / ("usr/share/pkg" + std::to_string(100 + i) + "/a"),
                            "changed");
    const auto all = reply_of(system, {"check-files"});
    EXPECT_EQ(all.at("checked").to_number<int>(), 40);
    std::set<std::string> one_by_one;
    // One run for each package, with the findings merged. A result lost, doubled up under another
    // package or mixed between threads in the full run would make the two sets differ.
    for (const auto& package : installed) {
        const auto findings = our_findings(reply_of(system, {"check-files", package.name}));
        one_by_one.insert(findings.begin(), findings.end());
    }
    EXPECT_EQ(our_findings(all), one_by_one);
    // A plain user's pacman runs under fakeroot, which reports every file as root's.
    if (::geteuid() == 0) {
        EXPECT_EQ(our_findings(all), pacman_findings(system, {}));
    }
}

} // namespace
} // namespace larkspur
