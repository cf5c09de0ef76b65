// upgrade-briefing, list-pacnew and reboot-needed as the real program on fixture systems built
// for them, with pacman -Qii's backup states and check-updates as the oracles, the news from a
// real HTTP server on 127.0.0.1.

#include "briefing.hpp"

#include "files.hpp"
#include "fixture.hpp"
#include "http_server.hpp"
#include "json_check.hpp"

#include <alpm.h>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::PackageSpec;
using fixture::RepoSpec;

// Calls mentioned_names directly, with no fixture system or server. The expected list follows the
// order of names, so a text naming glibc before linux would still give linux first.
TEST(MentionedNames, WholeWordsOnly)
{
    const std::vector<std::string> names = {"linux", "glibc", "python-foo", "qt6-base", "xz"};
    // Each pair is a text and the names it must yield. A name glued to a UTF-8 letter is no match,
    // because the bytes of "\xc3\xa9" count as part of the word. A \x escape takes as many hex
    // digits as follow it, so "\xa9glibc" works because g is not one; a name starting with a to f
    // there would need a split literal.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"linux 6.8 needs a manual step", {"linux"}},
        {"The LINUX kernel and GLibc", {"linux", "glibc"}},
        {"linux-lts and linux-zen move on", {}},
        {"mylinux, linux2, linux_x, @linux, linux+, .linux, linux@", {}},
        {"<code>python-foo</code> is split", {"python-foo"}},
        {"(qt6-base), \"xz\"", {"qt6-base", "xz"}},
        {"update glibc.", {"glibc"}},
        {"glibc.so and glibc.x", {}},
        {"linux\xc3\xa9 and \xc3\xa9glibc", {}},
        {"", {}},
    };
    // The text is streamed into the failure message because the loop gives no other hint as to
    // which case failed.
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(mentioned_names(text, names), expected) << text;
}

// The backup files of `pacman -Qii` output and their states, upper case: pacman 6 writes
// "STATE<TAB>PATH" lines after "Backup Files    :", pacman 7 "PATH [state]" entries.
std::vector<std::pair<std::string, std::string>> backup_states(const std::string& text,
                                                               const std::string& root)
{
    std::vector<std::pair<std::string, std::string>> states;
    // The line is taken by value because it is trimmed in place below.
    for (std::string line : fixture::lines_of(text)) {
        // Cutting the label off lets an entry that shares the label's line be parsed like the ones
        // on the lines after it.
        if (line.starts_with("Backup Files"))
            line = line.substr(line.find(':') + 1);
        // On a blank line find_first_not_of gives npos, and substr(npos) would throw. Clamping to
        // the size turns that into an empty line, which the root check below drops.
        line = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        std::string path;
        std::string state;
        // The tab form is tried first. A line with neither form leaves path empty and is skipped.
        if (const auto tab = line.find('\t'); tab != std::string::npos) {
            state = line.substr(0, tab);
            path = line.substr(tab + 1);
        } else if (const auto open = line.rfind(" [");
                   open != std::string::npos && line.ends_with(']')) {
            // The last " [" is taken, so a path may itself contain one. For "/etc/a [modified]",
            // 17 characters long, open is 6: the path is the first 6 characters, and the state
            // starts at 8 and has 17 - 6 - 3 = 8 characters, "modified".
            path = line.substr(0, open);
            state = line.substr(open + 2, line.size() - open - 3);
        }
        // This drops the other fields of the -Qii output, which have no path under the fixture's
        // root. The added slash keeps a sibling directory whose name merely begins with the root's
        // from passing.
        if (!path.starts_with(root + "/"))
            continue;
        // Bringing both output forms to upper case lets callers compare with one spelling. The
        // cast to unsigned char is needed because toupper is undefined for negative char values.
        for (char& c : state)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        states.emplace_back(path, state);
    }
    return states;
}

// The release string of the kernel the tests run on, as uname reports it. The fixtures name their
// module directories after it, so the expected texts differ from host to host and must be built
// from this function, not written out.
std::string release()
{
    utsname name{};
    uname(&name);
    return name.release;
}

// The system hook directory the libalpm in use puts first, under the fixture's root.
fs::path system_hook_dir(const fixture::System& system)
{
    // Asking the library for the directory avoids hard-coding a path that depends on how libalpm
    // was built.
    alpm_errno_t error{};
    alpm_handle_t* handle = alpm_initialize((system.root().string() + "/").c_str(),
                                            (system.db_path().string() + "/").c_str(), &error);
    if (handle == nullptr)
        throw std::runtime_error("alpm_initialize failed");
    // The list and its strings belong to the handle, so the first entry is copied into a
    // std::string before alpm_release frees them.
    const std::string dir = static_cast<const char*>(alpm_option_get_hookdirs(handle)->data);
    alpm_release(handle);
    return dir;
}

// The text of a hook file with one trigger and one target. It has no Description line, which is
// why the expected documents show "description":null.
std::string hook(const std::string& operation, const std::string& type, const std::string& target)
{
    return "[Trigger]\nOperation = " + operation + "\nType = " + type + "\nTarget = " + target +
           "\n\n[Action]\nWhen = PostTransaction\nExec = /usr/bin/true\n";
}

// Gives the text as a JSON string literal, with its quotes and escapes. It serves both for setting
// values and for building expected output, so paths with special characters compare correctly.
std::string quoted(const std::string& text)
{
    return boost::json::serialize(boost::json::string(text));
}

// Items are inserted as they are, so an empty string makes a valid feed without news, which tests
// use when news is not their subject.
std::string feed(const std::string& items)
{
    return R"(<?xml version="1.0" encoding="utf-8"?><rss version="2.0"><channel><title>News</title>)" +
           items + "</channel></rss>\n";
}

std::string item(const std::string& title, const std::string& date, const std::string& summary)
{
    return "<item><title>" + title + "</title><link>https://n/" + title.substr(0, 3) +
           "</link><pubDate>" + date + "</pubDate><description>" + summary +
           "</description></item>";
}

// An upgrade of foo (three backup files: one changed, one gone, one as installed), of the
// package that owns the running kernel's module directory, of glibc and of the keyring, with
// hooks of every kind in both hook directories and news before and after the last upgrade.
class Briefing : public testing::Test {
protected:
    // The server member already exists when this runs, so its URLs can go into the settings before
    // the system is built. The order matters: the packages are installed first, and their files
    // are then edited or removed, so that they differ from what the package database recorded.
    void SetUp() override
    {
        // The path is relative to the root and ends in a slash, as a directory entry in a
        // package's file list does. The vmlinuz file below it gives the kernel hook's path pattern
        // something to match.
        const std::string modules = "usr/lib/modules/" + release() + "/";
        // Four of the five installed packages have a newer version in the repository. bar has the
        // same version in both places, so its changed backup file must stay out of the briefing.
        m_system.emplace(
            fixture::SystemBuilder()
                .installed({.name = "foo",
                            .version = "1.0-1",
                            .files = {"usr/lib/foo/plugin.so", "usr/lib/foo/other.so"},
                            .contents = {{"etc/foo.conf", "a = 1\n"},
                                         {"etc/foo-kept.conf", "k\n"},
                                         {"etc/foo-gone.conf", "g\n"}},
                            .backup = {"etc/foo.conf", "etc/foo-kept.conf", "etc/foo-gone.conf"}})
                .installed(
                    {.name = "kern", .version = "6.0-1", .files = {modules, modules + "vmlinuz"}})
                .installed({.name = "glibc", .version = "2.39-1"})
                .installed({.name = "archlinux-keyring", .version = "20240101-1"})
                .installed({.name = "bar",
                            .version = "1.0-1",
                            .contents = {{"etc/bar.conf", "b\n"}},
                            .backup = {"etc/bar.conf"}})
                .repo({.name = "core",
                       .packages = {{.name = "foo", .version = "1.1-1"},
                                    {.name = "kern", .version = "6.1-1"},
                                    {.name = "glibc", .version = "2.40-1"},
                                    {.name = "archlinux-keyring", .version = "20240201-1"},
                                    {.name = "bar", .version = "1.0-1"}}})
                .option_line("NoExtract = usr/lib/foo/other.so")
                .setting("news_url", quoted(m_server.url("/feeds/news/")))
                .setting("security_tracker_url", quoted(m_server.url("/security/all.json")))
                .setting("http_timeout_seconds", "5")
                .build());
        // An empty tracker is the default, so tests about other parts get no security entries or
        // warnings. A test that needs advisories serves this path again with its own body.
        m_server.serve("/security/all.json", {.body = "[]"});
        const fs::path root = m_system->root();
        // With its content changed, foo.conf counts as modified, and the file removed next counts
        // as missing. foo-kept.conf is left as installed and must not be listed.
        fixture::write_file(root / "etc/foo.conf", "a = 2\n");
        fs::remove(root / "etc/foo-gone.conf");
        fixture::write_file(root / "etc/bar.conf", "changed, but bar is not upgraded\n");

        const fs::path system_hooks = system_hook_dir(*m_system);
        const fs::path own_hooks = m_system->hook_dir();
        fs::create_directories(system_hooks);
        // This hook and the kernel hook below are the two that must appear in the briefing: one
        // matches by package name, the other by a path pattern. The remaining files each test one
        // reason for leaving a hook out.
        fixture::write_file(system_hooks / "30-foo.hook", hook("Upgrade", "Package", "foo"));
        fixture::write_file(system_hooks / "40-kernel.hook",
                            hook("Upgrade", "Path", "usr/lib/modules/*/vmlinuz"));
        // foo is already installed, so the transaction upgrades it and an Install trigger does not
        // match.
        fixture::write_file(system_hooks / "50-install-only.hook",
                            hook("Install", "Package", "foo"));
        // The target * would match every upgraded package. The file of the same name in the other
        // hook directory replaces it, and that one targets a package that is not there, so neither
        // appears.
        fixture::write_file(system_hooks / "60-overridden.hook", hook("Upgrade", "Package", "*"));
        fixture::write_file(own_hooks / "60-overridden.hook",
                            hook("Upgrade", "Package", "nothing-installed"));
        // foo owns this path, but the NoExtract line in the configuration covers it, so the
        // trigger must not count as matched.
        fixture::write_file(system_hooks / "70-noextract.hook",
                            hook("Upgrade", "Path", "usr/lib/foo/other.so"));
        // The invalid value stands on the second line of the file, which is the line number the
        // blocker's reason must report.
        fixture::write_file(own_hooks / "80-broken.hook", "[Trigger]\nType = Packages\n");
        fixture::write_file(system_hooks / "90-remove.hook",
                            hook("Remove", "Path", "usr/lib/foo/*"));
        // The name does not end in .hook, so the file must yield neither a hook nor a blocker,
        // although its content would not parse.
        fixture::write_file(own_hooks / "notes.txt", "not a hook");

        // The second start line is the newest and sets the news cutoff: 10:00:00 at +0100 is
        // 09:00:00 UTC. Taking the first line instead, or ignoring the offset, would change which
        // items WholeDocument sees.
        fixture::write_file(m_system->log_file(),
                            "[2024-01-01T10:00:00+0000] [PACMAN] starting full system upgrade\n"
                            "[2024-02-01T10:00:00+0100] [PACMAN] starting full system upgrade\n"
                            "[2024-02-01T10:00:01+0100] [ALPM] transaction started\n"
                            "[2024-02-01T10:00:02+0100] [ALPM] transaction completed\n");
    }

    // Declared before the system, so that it is destroyed after it.
    fixture::HttpServer m_server;
    std::optional<fixture::System> m_system;
};

TEST_F(Briefing, WholeDocument)
{
    // Against the 09:00:00 UTC cutoff, 09:30:00 is in and 08:59:59 is out by one second. The first
    // summary sets traps for word matching: foo-lts and libglibc do not count, so foo and glibc
    // come from the title and kern from the summary. An item whose date cannot be parsed is kept.
    m_server.serve(
        "/feeds/news/",
        {.body = feed(item("foo and GLIBC need care", "Thu, 01 Feb 2024 09:30:00 +0000",
                           "&lt;p&gt;Not foo-lts, nor libglibc; kern.&lt;/p&gt;") +
                      item("Before the upgrade: foo", "Thu, 01 Feb 2024 08:59:59 +0000", "") +
                      item("Undated kern news", "someday", "") +
                      item("Old", "Mon, 01 Jan 2024 00:00:00 +0000", "foo")),
         .content_type = "application/rss+xml"});
    const auto briefing = fixture::run_backend(*m_system, {"upgrade-briefing"});
    ASSERT_EQ(briefing.exit_code, 0) << briefing.err;
    // Warnings belong in the JSON document, so even this run, which has one, must leave stderr
    // empty.
    EXPECT_EQ(briefing.err, "");
    const auto document = fixture::parse_object(briefing.out);

    // check-updates on the same system is the oracle for the updates. Comparing the serialized
    // text also compares the order of entries and keys.
    const auto updates = fixture::run_backend(*m_system, {"check-updates"});
    ASSERT_EQ(updates.exit_code, 0) << updates.err;
    EXPECT_EQ(boost::json::serialize(document.at("updates")),
              boost::json::serialize(fixture::parse_object(updates.out).at("updates")));

    const std::string root = m_system->root().string();
    // The entities of the summary come out decoded as <p> tags, and the mentions keep the
    // package's own spelling although the title says GLIBC.
    EXPECT_EQ(
        boost::json::serialize(document.at("news")),
        R"([{"title":"foo and GLIBC need care","link":"https://n/foo","published":"Thu, 01 Feb 2024 09:30:00 +0000",)"
        R"("summary":"<p>Not foo-lts, nor libglibc; kern.</p>","mentions":["foo","glibc","kern"]},)"
        R"({"title":"Undated kern news","link":"https://n/Und","published":"someday","summary":"",)"
        R"("mentions":["kern"]}])");
    EXPECT_EQ(document.at("keyring_first"), true);
    // The kernel reason comes before the glibc one. The module path is written without the
    // fixture's root here, unlike in the message of reboot-needed.
    EXPECT_EQ(
        boost::json::serialize(document.at("reboot")),
        "[" +
            quoted("kern 6.0-1 -> 6.1-1 owns the running kernel's modules (/usr/lib/modules/" +
                   release() + "): reboot after the upgrade") +
            "," + quoted("glibc 2.39-1 -> 2.40-1: a reboot is recommended") + "]");
    // For an entry in this list, modified false means that the file is missing; an unchanged file
    // has no entry at all.
    EXPECT_EQ(boost::json::serialize(document.at("config_files")),
              R"([{"path":)" + quoted(root + "/etc/foo.conf") +
                  R"(,"package":"foo","modified":true},{"path":)" +
                  quoted(root + "/etc/foo-gone.conf") + R"(,"package":"foo","modified":false}])");
    EXPECT_EQ(
        boost::json::serialize(document.at("hooks")),
        R"([{"name":"30-foo.hook","reason":"Package target 'foo' matches the upgrade of foo",)"
        R"("when":"PostTransaction","description":null},)"
        R"({"name":"40-kernel.hook","reason":"Path target 'usr/lib/modules/*/vmlinuz' matches usr/lib/modules/)" +
            release() + R"(/vmlinuz of kern","when":"PostTransaction","description":null}])");
    const std::string broken = (m_system->hook_dir() / "80-broken.hook").string();
    // A hook that cannot be parsed is reported as a blocker, not as a warning, and names no
    // package.
    EXPECT_EQ(boost::json::serialize(document.at("blockers")),
              R"([{"path":)" + quoted(broken) + R"(,"package":null,"reason":)" +
                  quoted("hook " + broken + " line 2: invalid value Packages") + "}]");
    EXPECT_EQ(boost::json::serialize(document.at("warnings")),
              "[" +
                  quoted("the news item 'Undated kern news' has a date 'someday' that cannot be "
                         "read; it is listed") +
                  "]");
}

TEST_F(Briefing, BackupStatesAgreeWithPacman)
{
    m_server.serve("/feeds/news/", {.body = feed("")});
    const auto briefing = fixture::run_backend(*m_system, {"upgrade-briefing"});
    ASSERT_EQ(briefing.exit_code, 0) << briefing.err;
    std::map<std::string, std::string> ours;
    const auto document = fixture::parse_object(briefing.out);
    // The document lists changed and missing files alone, so its one flag maps to two of pacman's
    // state words.
    for (const auto& entry : document.at("config_files").as_array())
        ours[std::string(entry.at("path").as_string())] =
            entry.at("modified").as_bool() ? "MODIFIED" : "MISSING";

    std::map<std::string, std::string> pacmans;
    // Counts every state parsed, including those not compared. Without it, a change in pacman's
    // output that backup_states could not read would show up merely as a confusing map difference.
    std::size_t states = 0;
    // bar is queried too, although it is not upgraded: pacman sees its change, and the check below
    // proves that the briefing leaves it out on purpose.
    for (const std::string package : {"foo", "bar"}) {
        const auto info = fixture::run_pacman(*m_system, {"-Qii", package});
        ASSERT_EQ(info.exit_code, 0) << info.err;
        for (const auto& [path, state] : backup_states(info.out, m_system->root().string())) {
            // Only the upgraded package's files that changed: pacman's other states stay out.
            if (package == "foo" && state != "UNMODIFIED")
                pacmans[path] = state;
            ++states;
        }
    }
    EXPECT_EQ(ours, pacmans);
    EXPECT_EQ(ours.size(), 2u);
    EXPECT_EQ(states, 4u); // foo's three and bar's one
}

TEST_F(Briefing, WhatCannotBeReadIsAWarning)
{
    m_server.serve("/feeds/news/", {.status = 503, .body = "busy"});
    // Putting a directory where the log should be makes reading fail with "Is a directory". Unlike
    // removed read permission, this also fails when the tests run as root.
    fs::remove(m_system->log_file());
    fs::create_directory(m_system->log_file());
    const auto briefing = fixture::run_backend(*m_system, {"upgrade-briefing"});
    ASSERT_EQ(briefing.exit_code, 0) << briefing.err;
    const auto document = fixture::parse_object(briefing.out);
    EXPECT_EQ(document.at("news").as_array().size(), 0u);
    const auto warnings = document.at("warnings").as_array();
    // An ASSERT, because the lines below index into the array.
    ASSERT_EQ(warnings.size(), 2u) << briefing.out;
    // Without a log there is no cutoff date, so the program would show all news. The log's warning
    // comes before the feed's.
    EXPECT_EQ(warnings[0].as_string(), "reading pacman log '" + m_system->log_file().string() +
                                           "': Is a directory; showing all news");
    EXPECT_EQ(warnings[1].as_string(), "fetching the news feed from '" +
                                           m_server.url("/feeds/news/") + "': HTTP status 503");
    // The parts that depend on neither the log nor the feed must still be complete: four updates
    // and the two matching hooks.
    EXPECT_EQ(document.at("updates").as_array().size(), 4u);
    EXPECT_EQ(document.at("hooks").as_array().size(), 2u);
}

TEST_F(Briefing, AllNewsWithoutAFullUpgrade)
{
    m_server.serve("/feeds/news/",
                   {.body = feed(item("Old", "Mon, 01 Jan 2001 00:00:00 +0000", "") +
                                 item("Older", "Mon, 01 Jan 2000 00:00:00 +0000", ""))});
    // The log can be read but records no full system upgrade. That is no failure, so there is no
    // cutoff and no warning either, unlike with an unreadable log.
    fixture::write_file(m_system->log_file(),
                        "[2024-02-01T10:00:00+0100] [PACMAN] Running 'pacman -S foo'\n");
    const auto briefing = fixture::run_backend(*m_system, {"upgrade-briefing"});
    ASSERT_EQ(briefing.exit_code, 0) << briefing.err;
    const auto document = fixture::parse_object(briefing.out);
    // Even items this old are listed, and in the order of the feed.
    EXPECT_EQ(fixture::field_of_each(document, "news", "title"),
              (std::vector<std::string>{"Old", "Older"}));
    EXPECT_EQ(document.at("warnings").as_array().size(), 0u);
    EXPECT_EQ(document.at("blockers").as_array().size(), 1u); // the broken hook
}

TEST_F(Briefing, SecurityHoldsWhatTheUpgradeFixes)
{
    m_server.serve("/feeds/news/", {.body = feed("")});
    // Builds one tracker group with a single package. An empty fixed version becomes JSON null,
    // meaning that no fix exists yet.
    const auto group = [](const std::string& name, const std::string& package,
                          const std::string& fixed) {
        return R"({"name":")" + name + R"(","packages":[")" + package +
               R"("],"status":"Vulnerable","severity":"High","type":"denial of service",)"
               R"("affected":"1.0-1","fixed":)" +
               (fixed.empty() ? "null" : quoted(fixed)) +
               R"(,"ticket":null,"issues":["CVE-1"],"advisories":["ASA-1"]})";
    };
    // foo's fix comes with its update; glibc's update is not the fix; bar has no update; kern's
    // group has no fix.
    m_server.serve(
        "/security/all.json",
        {.body = "[" + group("AVG-1", "foo", "1.1-1") + "," + group("AVG-2", "glibc", "2.41-1") +
                 "," + group("AVG-3", "bar", "1.1-1") + "," + group("AVG-4", "kern", "") + "]"});
    const auto briefing = fixture::run_backend(*m_system, {"upgrade-briefing"});
    ASSERT_EQ(briefing.exit_code, 0) << briefing.err;
    const auto document = fixture::parse_object(briefing.out);
    // Only AVG-1 remains: foo goes from 1.0-1 to 1.1-1, which reaches the fixed version. glibc
    // stops at 2.40-1, below 2.41-1, and is left out although it is being upgraded.
    EXPECT_EQ(boost::json::serialize(document.at("security")),
              R"([{"package":"foo","installed_version":"1.0-1","group":"AVG-1","severity":"High",)"
              R"("type":"denial of service","issues":["CVE-1"],"advisories":["ASA-1"],)"
              R"("fixed":"1.1-1","state":"update_available"}])");

    // A tracker that cannot be reached is a warning, like the news feed.
    m_server.serve("/security/all.json", {.status = 502, .body = "bad gateway"});
    // The same system is used again; what differs is the server's answer, so the new warning can
    // be traced to the tracker.
    const auto unreachable = fixture::run_backend(*m_system, {"upgrade-briefing"});
    ASSERT_EQ(unreachable.exit_code, 0) << unreachable.err;
    const auto without = fixture::parse_object(unreachable.out);
    // This is a reference into the parsed document, which therefore has to outlive it.
    const auto& warnings = without.at("warnings").as_array();
    // Calling back() on an empty array is undefined, so the test must stop here if there are no
    // warnings. The tracker's warning is expected last.
    ASSERT_FALSE(warnings.empty());
    EXPECT_TRUE(std::string(warnings.back().as_string())
                    .starts_with("fetching the security tracker from '" +
                                 m_server.url("/security/all.json") + "': HTTP status 502"))
        << unreachable.out;
}

TEST(UpgradeBriefing, NothingPending)
{
    fixture::HttpServer server;
    server.serve("/feeds/news/", {.body = feed("")});
    server.serve("/security/all.json", {.body = "[]"});
    const auto system =
        fixture::SystemBuilder()
            .installed({.name = "a", .version = "1-1"})
            .repo({.name = "core", .packages = {{.name = "a", .version = "1-1"}}})
            .setting("news_url", quoted(server.url("/feeds/news/")))
            .setting("security_tracker_url", quoted(server.url("/security/all.json")))
            .build();
    const auto briefing = fixture::run_backend(system, {"upgrade-briefing"});
    ASSERT_EQ(briefing.exit_code, 0) << briefing.err;
    // The whole output is compared as text, which fixes the order of the keys and the final
    // newline, and shows that empty parts are written as [] instead of being left out.
    EXPECT_EQ(briefing.out, R"({"updates":[],"news":[],"keyring_first":false,"reboot":[],)"
                            R"("config_files":[],"hooks":[],"blockers":[],"security":[],)"
                            R"("warnings":[]})"
                            "\n");
}

TEST(ListPacnew, BesideBackupFilesAndFromTheLog)
{
    auto system =
        fixture::SystemBuilder()
            .installed({.name = "foo",
                        .version = "1.0-1",
                        .contents = {{"etc/foo.conf", "a\n"},
                                     {"etc/foo-gone.conf", "g\n"},
                                     {"etc/foo-plain.conf", "p\n"}},
                        .backup = {"etc/foo.conf", "etc/foo-gone.conf", "etc/foo-plain.conf"}})
            .installed({.name = "bar",
                        .version = "1.0-1",
                        .contents = {{"etc/bar.conf", "b\n"}},
                        .backup = {"etc/bar.conf"}})
            .build();
    const fs::path root = system.root();
    // The three originals cover the values of original_modified: foo.conf is edited and gives
    // true, foo-gone.conf is removed and gives null, and bar.conf is untouched and gives false.
    fixture::write_file(root / "etc/foo.conf", "edited\n");
    fixture::write_file(root / "etc/foo.conf.pacnew", "new\n");
    fixture::write_file(root / "etc/foo.conf.pacsave", "saved\n");
    fs::remove(root / "etc/foo-gone.conf");
    fixture::write_file(root / "etc/foo-gone.conf.pacnew", "new\n");
    fixture::write_file(root / "etc/bar.conf.pacnew", "new\n");
    // No installed package lists removed.conf as a backup file, so the log is the one way to find
    // this file. The next file is in neither source and must not be listed.
    fixture::write_file(root / "etc/removed.conf.pacsave", "saved\n");
    fixture::write_file(root / "etc/unrecorded.conf.pacsave", "saved\n");
    fixture::write_file(root / "etc/foo-plain.conf.pacorig", "not ours\n");
    // The first line names a file that exists. The second names one that is not on disk and must
    // be dropped. The third names one that is also found beside its backup file and must not be
    // listed twice.
    fixture::write_file(system.log_file(),
                        "[2024-01-31T10:20:30+0100] [ALPM] warning: " + root.string() +
                            "/etc/removed.conf saved as " + root.string() +
                            "/etc/removed.conf.pacsave\n"
                            "[2024-01-31T10:20:30+0100] [ALPM] warning: " +
                            root.string() + "/etc/gone.conf saved as " + root.string() +
                            "/etc/gone.conf.pacsave\n"
                            "[2024-01-31T10:20:30+0100] [ALPM] warning: " +
                            root.string() + "/etc/foo.conf saved as " + root.string() +
                            "/etc/foo.conf.pacsave\n");
    const auto listed = fixture::run_backend(system, {"list-pacnew"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const auto path = [&](const std::string& name) { return quoted(root.string() + "/" + name); };
    // The entries are in byte order of their paths: '-' sorts before '.', so foo-gone.conf comes
    // before foo.conf, and pacnew before pacsave.
    EXPECT_EQ(listed.out,
              R"({"files":[{"path":)" + path("etc/bar.conf.pacnew") +
                  R"(,"kind":"pacnew","package":"bar","original_modified":false},{"path":)" +
                  path("etc/foo-gone.conf.pacnew") +
                  R"(,"kind":"pacnew","package":"foo","original_modified":null},{"path":)" +
                  path("etc/foo.conf.pacnew") +
                  R"(,"kind":"pacnew","package":"foo","original_modified":true},{"path":)" +
                  path("etc/foo.conf.pacsave") +
                  R"(,"kind":"pacsave","package":"foo","original_modified":true},{"path":)" +
                  path("etc/removed.conf.pacsave") +
                  R"(,"kind":"pacsave","package":null,"original_modified":null}]})"
                  "\n");

    // Without a readable log only what lies beside the backup files is found.
    fs::remove(system.log_file());
    fs::create_directory(system.log_file());
    const auto without_log = fixture::run_backend(system, {"list-pacnew"});
    ASSERT_EQ(without_log.exit_code, 0) << without_log.err;
    // Of the five entries above, removed.conf.pacsave is lost, since it was known from the log
    // alone.
    EXPECT_EQ(fixture::parse_object(without_log.out).at("files").as_array().size(), 4u);
}

TEST(RebootNeeded, AgainstTheRunningKernelAndTheBoot)
{
    const std::string modules = "usr/lib/modules/" + release() + "/";
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    // Builds a system that differs in two respects: whether the running kernel's module directory
    // exists, and when glibc was installed, in Unix seconds. systemd keeps the date 1000, minutes
    // after the start of 1970 and so before any boot, and must never give a reason.
    const auto with = [&](bool module_dir, std::int64_t glibc_installed) {
        fixture::SystemBuilder builder;
        builder.installed({.name = "glibc", .version = "2.40-1", .install_date = glibc_installed});
        builder.installed({.name = "systemd", .version = "256-1", .install_date = 1000});
        if (module_dir)
            builder.installed(
                {.name = "kern", .version = "6.1-1", .contents = {{modules + "modules.dep", ""}}});
        return builder.build();
    };
    const auto current = with(true, 1000);
    const auto fine = fixture::run_backend(current, {"reboot-needed"});
    ASSERT_EQ(fine.exit_code, 0) << fine.err;
    EXPECT_EQ(fine.out, "{\"reboot\":[],\"processes\":[]}\n");

    // A date a minute in the future lies after the boot however long the host has been up, so the
    // result does not depend on its uptime.
    const auto behind = with(false, now + 60);
    const auto stale = fixture::run_backend(behind, {"reboot-needed"});
    ASSERT_EQ(stale.exit_code, 0) << stale.err;
    // Both reasons are expected, the kernel's first. The path carries the fixture's root and no
    // final slash, so the last character of modules is cut off.
    EXPECT_EQ(stale.out,
              "{\"reboot\":[" +
                  quoted("the running kernel's modules are gone (" + behind.root().string() + "/" +
                         modules.substr(0, modules.size() - 1) +
                         "): another kernel was installed; reboot into it") +
                  "," +
                  quoted("glibc 2.40-1 was installed after the boot: a reboot is recommended") +
                  "],\"processes\":[]}\n");
}

} // namespace
} // namespace larkspur
