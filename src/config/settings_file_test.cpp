// The settings object and writing the settings file back: in process, on files in a temporary
// directory.

#include "config/settings_file.hpp"

#include "core/json_write.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

// Checks the edits of the ignored-package list on plain Settings objects first, then
// update_settings and load_settings on real files. A ListCase row gives the list before, the name
// passed in, the list expected after and the expected return value. Each file test has a temporary
// directory of its own and goes through the same path: put a file in place, load or update it,
// compare the outcome. File contents are compared as raw text, not as parsed values, so layout is
// part of what is fixed here, and so is the wording of error messages.
struct ListCase {
    std::vector<std::string> before;
    std::string name;
    std::vector<std::string> after;
    bool changed;
};

TEST(Settings, RemoveIgnored)
{
    const std::vector<ListCase> cases = {
        {{}, "a", {}, false},
        {{"b", "c"}, "a", {"b", "c"}, false},
        {{"a"}, "a", {}, true},
        {{"b", "a", "c"}, "a", {"b", "c"}, true},
        {{"a", "b", "a"}, "a", {"b", "a"}, true}, // the first equal entry only
        {{"A", "ab"}, "a", {"A", "ab"}, false},   // exact names, no case folding or prefixes
    };
    for (const auto& test : cases) {
        Settings config{.ignored_packages = test.before};
        // The call edits config in place, so it has to come before the comparison of the list.
        // Both checks are EXPECT, so a bad row does not hide the rows after it.
        EXPECT_EQ(config.remove_ignored(test.name), test.changed) << json::to_json(test.before);
        EXPECT_EQ(config.ignored_packages, test.after) << json::to_json(test.before);
    }
}

// Covers both sides of the duplicate check: {"b","a"} plus "a" stays as it is and gives false,
// while {"A"} plus "a" grows to {"A","a"}, because names are compared exactly.
TEST(Settings, AddIgnored)
{
    const std::vector<ListCase> cases = {
        {{}, "a", {"a"}, true},
        {{"b", "c"}, "a", {"b", "c", "a"}, true},
        {{"b", "a"}, "a", {"b", "a"}, false},
        {{"A"}, "a", {"A", "a"}, true},
    };
    for (const auto& test : cases) {
        Settings config{.ignored_packages = test.before};
        EXPECT_EQ(config.add_ignored(test.name), test.changed) << json::to_json(test.before);
        EXPECT_EQ(config.ignored_packages, test.after) << json::to_json(test.before);
    }
}

std::vector<std::string> names_in(const fs::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no specified order, so they are sorted to make the
    // result comparable with a fixed list.
    std::ranges::sort(names);
    return names;
}

using fixture::read_file;
using fixture::write_file;

// Builds the change passed to update_settings. The name is captured by value because the lambda
// outlives this function's parameter. The bool of add_ignored is dropped, so update_settings has
// to find out for itself whether anything changed.
auto adding(std::string name)
{
    return [name](Settings& config) { config.add_ignored(name); };
}

TEST(UpdateSettings, CreatesTheFileAndItsDirectory)
{
    const fixture::TempDir temporary("larkspur-config");
    // Neither of the two directories above the file exists yet, so a single call has to create the
    // whole chain.
    const auto path = temporary.path() / "etc/larkspur-backend/settings.json";
    auto settings = update_settings(path, adding("firefox"));
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->ignored_packages, std::vector<std::string>{"firefox"});
    EXPECT_EQ(settings->pacman_conf, "/etc/pacman.conf");
    // Only what changed is written: the other keys keep following the defaults.
    EXPECT_EQ(read_file(path), "{\n    \"ignored_packages\": [\n        \"firefox\"\n    ]\n}\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    // Equality matters: a temporary file made as 0600 and renamed into place without a chmod would
    // fail here.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_uid, ::geteuid());
    // The temporary file used for the replacement must be gone, and nothing else may be left
    // beside the settings.
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST(UpdateSettings, KeepsUnknownKeysModeAndOwner)
{
    const fixture::TempDir temporary("larkspur-config");
    const auto path = temporary.path() / "settings.json";
    write_file(path, R"({"pacman_conf": "/other/pacman.conf", "ignored_packages": ["a"],)"
                     R"( "frontend": {"theme": "dark", "panes": [1, 2]}, "empty": [], "n": null})");
    // 0640 differs from the 0644 of a new file, so finding it again after the update shows that
    // the mode was carried over to the replacement.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // Another owner than ours where we can give one (as root).
    const bool as_root = ::geteuid() == 0;
    // Giving a file to another user needs privilege. Without it the owner checks are skipped here
    // and below, and the test still covers mode and content.
    if (as_root) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 4), 0);
    }

    auto settings = update_settings(path, adding("b"));
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->pacman_conf, "/other/pacman.conf");
    // Only the changed value is written; the file's own layout stays around it.
    EXPECT_EQ(read_file(path),
              R"({"pacman_conf": "/other/pacman.conf", "ignored_packages": ["a","b"],)"
              R"( "frontend": {"theme": "dark", "panes": [1, 2]}, "empty": [], "n": null})");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    if (as_root) {
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 4u);
    }
    EXPECT_EQ(names_in(temporary.path()), std::vector<std::string>{"settings.json"});
}

// The other keys keep their text byte for byte: numbers beyond a double's precision, their
// spelling, a key named twice, comments of a sort (unknown keys); only ignored_packages changes.
TEST(UpdateSettings, EveryOtherKeyKeepsItsTextByteForByte)
{
    const fixture::TempDir temporary("larkspur-config");
    const auto path = temporary.path() / "settings.json";
    // The rows also fix how the new text is laid out. A list that spanned lines is written again
    // with four-space indentation, and one that stood on a single line stays compact, as in
    // ["a","b"] to ["b"]. A missing key goes in after the last member, with a comma before it; in
    // the empty object no comma is added.
    const struct {
        const char* label;
        std::string before;
        std::function<void(Settings&)> change;
        std::string after;
    } cases[] = {
        {"a large number and an unknown key named twice",
         "{\n  \"big\": 123456789012345678901234567890,\n  \"x\": 1, \"x\": 2,\n"
         "  \"news_url\": \"http:\\/\\/example.org\\/\",\n  \"ignored_packages\": [\n    \"a\"\n  "
         "]\n}\n",
         adding("b"),
         "{\n  \"big\": 123456789012345678901234567890,\n  \"x\": 1, \"x\": 2,\n"
         "  \"news_url\": \"http:\\/\\/example.org\\/\",\n  \"ignored_packages\": [\n        "
         "\"a\",\n"
         "        \"b\"\n    ]\n}\n"},
        {"the key missing", "{\"note\": \"k\\u00e9y \\\"q\\\"\"}\n", adding("b"),
         "{\"note\": \"k\\u00e9y \\\"q\\\"\",\n    \"ignored_packages\": [\n        \"b\"\n    "
         "]}\n"},
        {"an empty object", "{ }", adding("b"),
         "{ \n    \"ignored_packages\": [\n        \"b\"\n    ]\n}"},
        {"removed, compact", R"({"ignored_packages":["a","b"],"pacman_conf":"/p"})",
         [](Settings& config) { config.remove_ignored("a"); },
         R"({"ignored_packages":["b"],"pacman_conf":"/p"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(path, c.before);
        auto settings = update_settings(path, c.change);
        // ASSERT leaves the whole test, not just this row: the lines below dereference the result,
        // which holds no settings after an error.
        ASSERT_TRUE(settings) << settings.error().message;
        EXPECT_EQ(read_file(path), c.after);
        // What was written reads back as the changed settings.
        auto reread = load_settings(path);
        ASSERT_TRUE(reread) << reread.error().message;
        EXPECT_EQ(reread->ignored_packages, settings->ignored_packages);
    }
}

TEST(UpdateSettings, NoChangeWritesNothing)
{
    const fixture::TempDir temporary("larkspur-config");
    const auto path = temporary.path() / "settings.json";
    const std::string text = R"({"ignored_packages":["a"]})"; // compact: a rewrite would show
    write_file(path, text);
    auto settings = update_settings(path, adding("a"));
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(read_file(path), text);

    // Removing from the empty default list changes nothing, so the call succeeds and must not
    // create a file that holds only defaults.
    const auto missing = temporary.path() / "missing/settings.json";
    ASSERT_TRUE(update_settings(missing, [](Settings& config) { config.remove_ignored("a"); }));
    EXPECT_FALSE(fs::exists(missing));
}

TEST(UpdateSettings, UnusableFilesAreErrorsAndLeftAsTheyWere)
{
    const fixture::TempDir temporary("larkspur-config");
    const auto path = temporary.path() / "settings.json";
    const std::string context = "reading settings file '" + path.string() + "': ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"ignored_packages": ["a"], )", "invalid JSON: incomplete JSON"},
        {"", "invalid JSON: incomplete JSON"},
        {R"(["a"])", "expected a JSON object"},
        {R"({"ignored_packages": "a"})", "key 'ignored_packages': expected a list of strings"},
        {R"({"ignored_packages": ["a", 1]})", "key 'ignored_packages': expected a list of strings"},
        {R"({"ignored_packages": [], "news_url": false})", "key 'news_url': expected a string"},
        {R"({"http_timeout_seconds": 2.5})", "key 'http_timeout_seconds': expected an integer"},
        {"{\"ignored_packages\": [\"\xff\"]}", "invalid JSON: syntax error"},
        {R"({"pacman_key": "/bin/true\u0000 --evil"})",
         R"(key 'pacman_key': a NUL character (\u0000) is not allowed)"},
        {R"({"ignored_packages": ["a", "b\u0000c"]})",
         R"(key 'ignored_packages': a NUL character (\u0000) is not allowed)"},
    };
    for (const auto& [text, cause] : cases) {
        write_file(path, text);
        auto settings = update_settings(path, adding("b"));
        ASSERT_FALSE(settings) << text;
        EXPECT_EQ(settings.error().message, context + cause);
        // The refused text must still be there byte for byte, and the next check shows that no
        // half-finished replacement was left next to it.
        EXPECT_EQ(read_file(path), text);
        EXPECT_EQ(names_in(temporary.path()), std::vector<std::string>{"settings.json"});
    }
}

// A settings path that names a directory was read as an empty text ("invalid JSON"); it is
// the system's reason now, as for any file that cannot be read.
TEST(LoadSettings, AFileThatCannotBeReadGivesTheSystemsReason)
{
    const fixture::TempDir temporary("larkspur-config");
    const auto directory = temporary.path() / "settings.json";
    fs::create_directory(directory);
    auto settings = load_settings(directory);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().message,
              "reading settings file '" + directory.string() + "': Is a directory");
    // A missing file is the one case that is not an error: it loads as all defaults.
    EXPECT_TRUE(load_settings(temporary.path() / "missing.json"));
}

TEST(LoadSettings, TimesOutOfRangeFailAsTheCommandsUsingThemDo)
{
    const fixture::TempDir temporary("larkspur-config");
    const auto path = temporary.path() / "settings.json";
    // Range errors come without the "reading settings file" context that parse errors carry. The
    // keyring messages quote the refused value, the HTTP one does not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"http_timeout_seconds": 0})",
         "the time limit (http_timeout_seconds) must be between 1 and 604800 seconds"},
        {R"({"http_timeout_seconds": 604801})",
         "the time limit (http_timeout_seconds) must be between 1 and 604800 seconds"},
        {R"({"keyring_watchdog_seconds": 0})",
         "setting 'keyring_watchdog_seconds' must be between 1 and 31536000 seconds, not 0"},
        {R"({"keyring_refresh_timeout_seconds": 31536001})",
         "setting 'keyring_refresh_timeout_seconds' must be between 1 and 31536000 seconds, not "
         "31536001"},
        {R"({"query_index": "On"})", R"(setting 'query_index' must be "on" or "off", not "On")"},
        {R"({"query_index": ""})", R"(setting 'query_index' must be "on" or "off", not "")"},
    };
    for (const auto& [text, message] : cases) {
        write_file(path, text);
        auto settings = load_settings(path);
        ASSERT_FALSE(settings) << text;
        EXPECT_EQ(settings.error().message, message);
    }
    // The limits themselves are accepted: 604800 passes where 604801 failed above, and 1 passes
    // where 0 failed.
    write_file(path, R"({"http_timeout_seconds": 604800, "keyring_watchdog_seconds": 1,)"
                     R"( "keyring_refresh_timeout_seconds": 31536000, "query_index": "off"})");
    auto limits = load_settings(path);
    ASSERT_TRUE(limits) << limits.error().message;
    EXPECT_EQ(limits->http_timeout_seconds, 604800);
    EXPECT_EQ(limits->query_index, "off");
}

TEST(UpdateSettings, ASymbolicLinkStaysAndItsTargetChanges)
{
    const fixture::TempDir temporary("larkspur-config");
    fs::create_directories(temporary.path() / "real");
    const auto target = temporary.path() / "real/settings.json";
    write_file(target, R"({"ignored_packages": ["a"]})");
    const auto link = temporary.path() / "settings.json";
    // The link's target is relative, so it resolves against the directory holding the link, not
    // the working directory of the test.
    fs::create_symlink("real/settings.json", link);

    ASSERT_TRUE(update_settings(link, adding("b")));
    // A rename over the link's own path would put a regular file in its place. That it is still a
    // link shows the replacement happened at the target.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target), R"({"ignored_packages": ["a","b"]})");
    EXPECT_EQ(names_in(temporary.path() / "real"), std::vector<std::string>{"settings.json"});

    // With its target gone the link dangles. This is not treated like a missing file: the update
    // fails, and the target is not created again.
    fs::remove(target);
    auto dangling = update_settings(link, adding("c"));
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().message, "writing settings file '" + link.string() +
                                            "': following the symbolic link: No such file or "
                                            "directory");
    EXPECT_FALSE(fs::exists(target));
}

TEST(UpdateSettings, ADirectoryThatCannotBeMadeIsAnError)
{
    const fixture::TempDir temporary("larkspur-config");
    // A regular file stands where the parent directory should be, so creating that directory has
    // to fail, for root as well.
    write_file(temporary.path() / "file", "");
    const auto path = temporary.path() / "file/settings.json";
    auto settings = update_settings(path, adding("b"));
    ASSERT_FALSE(settings);
    // Only the start of the message is fixed; the full text is printed when the check fails.
    EXPECT_TRUE(settings.error().message.starts_with("writing settings file '" + path.string() +
                                                     "': creating directory"))
        << settings.error().message;
}

} // namespace
} // namespace larkspur
