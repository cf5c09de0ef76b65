// The changing commands end to end: real transactions into temporary roots, from real package
// files in file:// repositories, with pacman on an identical root as the oracle.

#include "fixture.hpp"
#include "json_check.hpp"

#include <gtest/gtest.h>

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
using fixture::PackageSpec;
using fixture::Reason;
using fixture::RepoSpec;
using fixture::SyncDbState;

std::string read_text(const fs::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, std::string_view text)
{
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << text;
}

// A stream split into its lines, each parsed; fails the test on a line that is not one whole
// JSON object.
std::vector<boost::json::object> stream_of(std::string_view out)
{
    std::vector<boost::json::object> lines;
    for (const auto& line : fixture::lines_of(out)) {
        boost::system::error_code error;
        auto value = boost::json::parse(line, error);
        EXPECT_FALSE(error) << "not JSON: " << line;
        if (!error && value.is_object())
            lines.push_back(value.as_object());
    }
    EXPECT_TRUE(out.empty() || out.back() == '\n') << "half a line at the end";
    return lines;
}

std::string text_of(const boost::json::value& value)
{
    return value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
}

// The `complete` line, checked to be the one and only, and the last.
boost::json::object complete_of(const std::vector<boost::json::object>& lines)
{
    const auto count = std::ranges::count_if(
        lines, [](const auto& line) { return line.at("type") == "complete"; });
    EXPECT_EQ(count, 1);
    if (lines.empty() || lines.back().at("type") != "complete") {
        ADD_FAILURE() << "the stream does not end with a complete line";
        return {};
    }
    return lines.back();
}

// The `package` of every `event` line with that event word, in stream order.
std::vector<std::string> events_named(const std::vector<boost::json::object>& lines,
                                      std::string_view word)
{
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.at("type") == "event" && text_of(line.at("event")) == word)
            out.push_back(text_of(line.at("package")));
    return out;
}

[[maybe_unused]] bool has_log(const std::vector<boost::json::object>& lines, std::string_view part)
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
    const auto run = fixture::run_pacman(system, {"-Q"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
}

// Every file and directory under the root with its content, the package manager's own
// bookkeeping (databases, cache, log), the repositories and the scriptlet shell left out: what
// the packages put on disk.
std::map<std::string, std::string> tree_of(const fixture::System& system)
{
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(system.root());
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(system.root()).string();
        const bool skipped =
            relative == "var" || relative == "srv" || relative == "tmp" || relative == "bin" ||
            relative == "usr/bin/busybox" || relative == "usr/bin/bash" || it->is_symlink() ||
            relative.starts_with("etc/larkspur-backend") || relative == "etc/pacman.conf";
        if (skipped) {
            it.disable_recursion_pending();
            continue;
        }
        tree[relative] = it->is_regular_file() ? read_text(it->path()) : "<dir>";
    }
    return tree;
}

// The content of the files the tests check in one system.
[[maybe_unused]] std::string db_snapshot(const fixture::System& system)
{
    std::string snapshot;
    for (const auto& entry : fs::recursive_directory_iterator(system.db_path())) {
        snapshot += entry.path().lexically_relative(system.db_path()).string() + "\n";
        if (entry.is_regular_file())
            snapshot += read_text(entry.path()) + "\n";
    }
    return snapshot;
}

// A small system with one of everything an upgrade does: a plain upgrade with a scriptlet and a
// changed configuration file, an upgrade that pulls in a new dependency, a dependency upgraded,
// a package that stays, and one no repository offers.
fixture::SystemBuilder upgrade_system()
{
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

TEST(Upgrade, DoesWhatPacmanDoesOnAnIdenticalRoot)
{
    const auto builder = upgrade_system();
    const auto ours = builder.build();
    const auto theirs = builder.build();
    // A configuration file changed by its user: the new one arrives as .pacnew.
    for (const auto* system : {&ours, &theirs})
        write_text(system->root() / "etc/hello.conf", "greeting = mine\n");

    const auto run = fixture::run_backend(ours, {"upgrade"});
    const auto pacman = fixture::run_pacman(theirs, {"-Su", "--noconfirm"});
    ASSERT_EQ(pacman.exit_code, 0) << pacman.err << pacman.out;
    EXPECT_EQ(run.exit_code, 0) << run.err;

    EXPECT_EQ(installed_of(ours), installed_of(theirs));
    EXPECT_EQ(installed_of(ours), "greeter 1.1-1\nhello 2.0-1\nhomemade 0.1-1\nlibgreet 2.0-1\n"
                                  "steady 3.0-1\nwordlist 1-1\n");
    EXPECT_EQ(tree_of(ours), tree_of(theirs));
    EXPECT_EQ(read_text(ours.root() / "etc/hello.conf"), "greeting = mine\n");
    EXPECT_EQ(read_text(ours.root() / "etc/hello.conf.pacnew"), "greeting = hello\n");
    // The new dependency is installed as one, as pacman does it.
    const auto reason = fixture::run_pacman(ours, {"-Qdq"});
    EXPECT_EQ(reason.out, "libgreet\nwordlist\n");

    const auto lines = stream_of(run.out);
    const auto complete = complete_of(lines);
    EXPECT_EQ(complete.at("success"), true);
    // The scriptlet's lines come unchanged and in order, white space included.
    EXPECT_EQ(events_named(lines, "scriptlet"),
              (std::vector<std::string>{"hello: 1.0-1 -> 2.0-1\n", "  \"quoted\" \\\\ line  \n"}));
    // Each package operation gives two identical lines, start and done.
    EXPECT_EQ(events_named(lines, "upgrade").size(), 6u);
    EXPECT_EQ(events_named(lines, "install"), (std::vector<std::string>{"wordlist", "wordlist"}));
    EXPECT_EQ(events_named(lines, "transaction_start").size(), 1u);
    EXPECT_EQ(events_named(lines, "transaction_done").size(), 1u);
    EXPECT_FALSE(fs::exists(ours.db_path() / "db.lck"));
}

} // namespace
} // namespace larkspur
