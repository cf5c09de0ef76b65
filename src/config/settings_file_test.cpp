// The settings object and writing the settings file back: in process, on files in a temporary
// directory.

#include "config/settings_file.hpp"

#include "core/json_write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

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
        EXPECT_EQ(config.remove_ignored(test.name), test.changed) << json::to_json(test.before);
        EXPECT_EQ(config.ignored_packages, test.after) << json::to_json(test.before);
    }
}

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

class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        std::string pattern = (fs::temp_directory_path() / "larkspur-config-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

std::string contents_of(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

auto adding(std::string name)
{
    return [name](Settings& config) { config.add_ignored(name); };
}

TEST(UpdateSettings, CreatesTheFileAndItsDirectory)
{
    TemporaryDirectory temporary;
    const auto path = temporary.path() / "etc/larkspur-backend/settings.json";
    auto settings = update_settings(path, adding("firefox"));
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->ignored_packages, std::vector<std::string>{"firefox"});
    EXPECT_EQ(settings->pacman_conf, "/etc/pacman.conf");
    // Only what changed is written: the other keys keep following the defaults.
    EXPECT_EQ(contents_of(path), "{\n    \"ignored_packages\": [\n        \"firefox\"\n    ]\n}\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST(UpdateSettings, KeepsUnknownKeysModeAndOwner)
{
    TemporaryDirectory temporary;
    const auto path = temporary.path() / "settings.json";
    write_text(path, R"({"pacman_conf": "/other/pacman.conf", "ignored_packages": ["a"],)"
                     R"( "frontend": {"theme": "dark", "panes": [1, 2]}, "empty": [], "n": null})");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // Another owner than ours where we can give one (as root).
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 4), 0);
    }

    auto settings = update_settings(path, adding("b"));
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->pacman_conf, "/other/pacman.conf");
    EXPECT_EQ(contents_of(path), R"({
    "pacman_conf": "/other/pacman.conf",
    "ignored_packages": [
        "a",
        "b"
    ],
    "frontend": {
        "theme": "dark",
        "panes": [
            1,
            2
        ]
    },
    "empty": [],
    "n": null
}
)");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    if (as_root) {
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 4u);
    }
    EXPECT_EQ(names_in(temporary.path()), std::vector<std::string>{"settings.json"});
}

TEST(UpdateSettings, NoChangeWritesNothing)
{
    TemporaryDirectory temporary;
    const auto path = temporary.path() / "settings.json";
    const std::string text = R"({"ignored_packages":["a"]})"; // compact: a rewrite would show
    write_text(path, text);
    auto settings = update_settings(path, adding("a"));
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(contents_of(path), text);

    const auto missing = temporary.path() / "missing/settings.json";
    ASSERT_TRUE(update_settings(missing, [](Settings& config) { config.remove_ignored("a"); }));
    EXPECT_FALSE(fs::exists(missing));
}

TEST(UpdateSettings, UnusableFilesAreErrorsAndLeftAsTheyWere)
{
    TemporaryDirectory temporary;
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
    };
    for (const auto& [text, cause] : cases) {
        write_text(path, text);
        auto settings = update_settings(path, adding("b"));
        ASSERT_FALSE(settings) << text;
        EXPECT_EQ(settings.error().message, context + cause);
        EXPECT_EQ(contents_of(path), text);
        EXPECT_EQ(names_in(temporary.path()), std::vector<std::string>{"settings.json"});
    }
}

TEST(UpdateSettings, ASymbolicLinkStaysAndItsTargetChanges)
{
    TemporaryDirectory temporary;
    fs::create_directories(temporary.path() / "real");
    const auto target = temporary.path() / "real/settings.json";
    write_text(target, R"({"ignored_packages": ["a"]})");
    const auto link = temporary.path() / "settings.json";
    fs::create_symlink("real/settings.json", link);

    ASSERT_TRUE(update_settings(link, adding("b")));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contents_of(target),
              "{\n    \"ignored_packages\": [\n        \"a\",\n        \"b\"\n    ]\n}\n");
    EXPECT_EQ(names_in(temporary.path() / "real"), std::vector<std::string>{"settings.json"});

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
    TemporaryDirectory temporary;
    write_text(temporary.path() / "file", "");
    const auto path = temporary.path() / "file/settings.json";
    auto settings = update_settings(path, adding("b"));
    ASSERT_FALSE(settings);
    EXPECT_TRUE(settings.error().message.starts_with("writing settings file '" + path.string() +
                                                     "': creating directory"))
        << settings.error().message;
}

} // namespace
} // namespace larkspur
