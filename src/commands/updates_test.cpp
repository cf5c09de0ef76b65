// check-updates end to end: the real program against fixture systems, with pacman as the oracle
// for what an upgrade would take.

#include "fixture.hpp"
#include "json_check.hpp"
#include "pacman_output.hpp"
#include "query_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {
namespace {

using namespace query_check;
using fixture::PackageSpec;
using fixture::pacman_items;
using fixture::pacman_records;
using fixture::PacmanRecord;
using fixture::Reason;
using fixture::RepoSpec;
using fixture::SyncDbState;

// The installed half of the fixture; updates_repos holds the other half under the same names.
// `foreign` is in neither repository, `uptodate` has the same version there and `downgrade` would
// go from 3-1 to 2-1, so none of the three counts as an update.
std::vector<PackageSpec> updates_installed()
{
    return {
        {.name = "cached", .version = "1-1"},
        {.name = "downgrade", .version = "3-1"},
        {.name = "epoch", .version = "1.5-1"},
        {.name = "foreign", .version = "1-1"},
        {.name = "free", .version = "1-1", .installed_size = 9000},
        {.name = "glob-one", .version = "1-1"},
        {.name = "later", .version = "1-1"},
        {.name = "localgrp", .version = "1-1", .groups = {"frozen"}},
        {.name = "pinned", .version = "1-1"},
        {.name = "second", .version = "1-1", .installed_size = 100},
        {.name = "setpin", .version = "1-1"},
        {.name = "syncgrp", .version = "1-1"},
        {.name = "uptodate", .version = "1-1"},
    };
}

// The repository half. `epoch` is an update although 1.0 is below 1.5, because the epoch in
// 1:1.0-1 is compared first. The group `frozen` sits on the installed `localgrp` but on the
// repository's `syncgrp`, so IgnoreGroup has to look at both sides. `later` is 1-1 in core and 5-1
// in extra and so gives no update, while `second` is found in extra alone.
std::vector<RepoSpec> updates_repos()
{
    return {
        {.name = "core",
         .packages =
             {
                 {.name = "cached", .version = "2-1", .download_size = 700},
                 {.name = "downgrade", .version = "2-1"},
                 {.name = "epoch", .version = "1:1.0-1", .download_size = 10},
                 {.name = "free", .version = "2-1", .installed_size = 10, .download_size = 4000},
                 {.name = "glob-one", .version = "2-1"},
                 // The first database holding a name decides, as it does for pacman.
                 {.name = "later", .version = "1-1"},
                 {.name = "localgrp", .version = "2-1"},
                 {.name = "pinned", .version = "2-1"},
                 {.name = "setpin", .version = "2-1"},
                 {.name = "syncgrp", .version = "2-1", .groups = {"frozen"}},
                 {.name = "uptodate", .version = "1-1"},
             }},
        {.name = "extra",
         .packages =
             {
                 {.name = "later", .version = "5-1"},
                 {.name = "second",
                  .version = "1.1-1",
                  .installed_size = 200,
                  .download_size = 123},
             }},
    };
}

struct IgnoreCase {
    // Lines for pacman.conf, which pacman and the back end both read.
    std::vector<std::string> option_lines;
    // Names for the back end's own settings. pacman does not read those, so the test hands it the
    // same names through --ignore.
    std::vector<std::string> ignored_setting;
};

// pacman -Qu lists every installed package with a newer version; pacman -Su upgrades the ones
// that neither IgnorePkg nor IgnoreGroup hold back, judged on the installed package and on its
// newer version alike. The settings' ignored packages are pacman's --ignore.
TEST(CheckUpdates, AgreesWithPacman)
{
    // The rows go from nothing held back to all three sources at once. Between them they cover
    // several names on one line, a repeated IgnorePkg line, a glob, a group and the settings
    // alone.
    const IgnoreCase cases[] = {
        {{}, {}},
        {{"IgnorePkg = pinned"}, {}},
        {{"IgnorePkg = pinned free", "IgnorePkg = cached"}, {}},
        {{"IgnorePkg = glob-*"}, {}},
        {{"IgnoreGroup = frozen"}, {}},
        {{}, {"setpin"}},
        {{}, {"setpin", "glob-*"}},
        {{"IgnorePkg = pinned", "IgnoreGroup = frozen"}, {"free"}},
    };
    for (const auto& c : cases) {
        auto builder = system_with(updates_installed(), updates_repos());
        std::string label, ignore;
        for (const auto& line : c.option_lines) {
            builder.option_line(line);
            label += "[" + line + "] ";
        }
        // Builds a JSON array and pacman's comma list side by side. A size above 1 means that a
        // name already follows the bracket, so setpin and glob-* give `["setpin","glob-*"` and
        // `setpin,glob-*`; the closing bracket is added where the text is used. Names are not
        // escaped, so a quote or backslash in one would break the JSON.
        std::string setting = "[";
        for (const auto& name : c.ignored_setting) {
            setting += (setting.size() > 1 ? ",\"" : "\"") + name + "\"";
            ignore += (ignore.empty() ? "" : ",") + name;
        }
        builder.setting("ignored_packages", setting + "]");
        label += "settings " + setting + "]";
        const auto system = builder.build();
        // Gives `cached` 2-1 a file with its archive's name in the cache, so download sizes are
        // also compared for a package that is already there. The stream is a temporary and closes
        // at the end of the statement, before either program looks.
        std::ofstream(system.cache_dir() / "cached-2-1-any.pkg.tar.zst") << "archive";

        const auto document = reply_of(system, {"check-updates"});
        // Each update is kept in two spellings, one for each pacman query: `second 1-1 -> 1.1-1`
        // as -Qu prints it and `second 1.1-1 extra 123` as the print format below does. `updated`
        // holds the bare names for splitting the -Qu list.
        std::vector<std::string> ours, ours_sized;
        std::set<std::string> updated;
        for (const auto& update : document.at("updates").as_array()) {
            const std::string name(update.at("name").as_string());
            updated.insert(name);
            ours.push_back(name + " " + std::string(update.at("current_version").as_string()) +
                           " -> " + std::string(update.at("new_version").as_string()));
            ours_sized.push_back(name + " " + std::string(update.at("new_version").as_string()) +
                                 " " + std::string(update.at("repository").as_string()) + " " +
                                 std::to_string(signed_of(update.at("download_size"))));
        }

        // With -p pacman only prints the targets, so the query that follows still sees the old
        // versions.
        std::vector<std::string> upgrade_args{"-Sup", "--print-format", "%n %v %r %s"};
        if (!ignore.empty())
            upgrade_args.insert(upgrade_args.end(), {"--ignore", ignore});
        const auto upgrade = fixture::run_pacman(system, upgrade_args);
        ASSERT_EQ(upgrade.exit_code, 0) << upgrade.err;
        auto expected_sized = fixture::lines_of(upgrade.out);
        // The targets need not come in the order of the document, so both lists are sorted before
        // they are compared.
        std::sort(expected_sized.begin(), expected_sized.end());
        std::sort(ours_sized.begin(), ours_sized.end());
        EXPECT_EQ(ours_sized, expected_sized) << label;

        const auto query = fixture::run_pacman(system, {"-Qu"});
        ASSERT_EQ(query.exit_code, 0) << query.err;
        std::vector<std::string> expected_updates;
        std::vector<std::string> held_back;
        for (auto line : fixture::lines_of(query.out)) {
            // Without the marker find gives npos, and substr keeps the whole line.
            line = line.substr(0, line.find(" [ignored]"));
            const std::string name = line.substr(0, line.find(' '));
            // The split follows what the back end reported, not what the options say. An update it
            // wrongly dropped therefore lands in `held_back`, and the comparison with -Sup above
            // is what catches it.
            if (updated.count(name))
                expected_updates.push_back(line);
            else
                held_back.push_back(name);
        }
        // Neither list is sorted here, so the order of the updates has to be pacman's too.
        EXPECT_EQ(ours, expected_updates) << label;

        const auto warnings = strings_of(document.at("warnings"));
        // Together with the loop below this allows one warning for each package held back and no
        // others; `foreign` and `downgrade` must not cause any.
        EXPECT_EQ(warnings.size(), held_back.size()) << label << document;
        for (const auto& name : held_back) {
            EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                    [&](const std::string& warning) {
                                        // The quotes keep a name from matching inside a longer
                                        // one.
                                        return warning.find("'" + name + "'") != std::string::npos;
                                    }),
                      1)
                << label << ": " << name << " held back but not named once in the warnings";
        }
    }
}

// Compares the output byte for byte, so key order, spacing and the final newline are fixed along
// with the values. In the last case `grow` comes before `shrink` although its repository is listed
// second: the order does not follow the repositories. `current_size` is the installed package's
// size and `new_size` the repository's, so a package that shrinks goes from 9000 to 10.
TEST(CheckUpdates, WholeDocuments)
{
    const struct {
        std::string label;
        std::vector<PackageSpec> installed;
        std::vector<RepoSpec> repos;
        std::string document;
    } cases[] = {
        {"up to date, a foreign package and a local one newer than the repository's",
         {{.name = "same", .version = "1:2.0-1"},
          {.name = "foreign", .version = "1-1"},
          {.name = "ahead", .version = "2-1"}},
         {{.name = "core",
           .packages = {{.name = "same", .version = "1:2.0-1"},
                        {.name = "ahead", .version = "1-1"}}}},
         R"({"updates":[],"warnings":[]})"},
        {"nothing installed",
         {},
         {{.name = "core", .packages = {{.name = "a", .version = "1-1"}}}},
         R"({"updates":[],"warnings":[]})"},
        {"an update that shrinks, and one that grows from another repository",
         {{.name = "grow", .version = "1-1", .installed_size = 100},
          {.name = "shrink", .version = "1.0-1", .installed_size = 9000}},
         {{.name = "core",
           .packages = {{.name = "shrink",
                         .version = "1.0-2",
                         .installed_size = 10,
                         .download_size = 4000}}},
          {.name = "extra",
           .packages = {{.name = "grow",
                         .version = "1.1-1",
                         .installed_size = 200,
                         .download_size = 123}}}},
         R"({"updates":[)"
         R"({"name":"grow","current_version":"1-1","new_version":"1.1-1","download_size":123,"current_size":100,"new_size":200,"repository":"extra"},)"
         R"({"name":"shrink","current_version":"1.0-1","new_version":"1.0-2","download_size":4000,"current_size":9000,"new_size":10,"repository":"core"}],)"
         R"("warnings":[]})"},
    };
    for (const auto& c : cases) {
        const auto system = system_with(c.installed, c.repos).build();
        const auto run = fixture::run_backend(system, {"check-updates"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.document + "\n") << c.label;
        EXPECT_EQ(run.err, "") << c.label;
    }
}

TEST(CheckUpdates, UnreadDatabasesAreWarningsNotFailures)
{
    // `never` stands first and offers 9-1 of both packages. Were it read, `moved` would go to 9-1;
    // since it was not downloaded, the search falls through to core's 2-1, and `held`, which no
    // other repository has, gets no update.
    const auto system =
        fixture::SystemBuilder()
            .installed({.name = "held", .version = "1-1"})
            .installed({.name = "moved", .version = "1-1"})
            .repo({.name = "never",
                   .packages = {{.name = "held", .version = "9-1"},
                                {.name = "moved", .version = "9-1"}},
                   .state = SyncDbState::never_downloaded})
            .repo({.name = "core", .packages = {{.name = "moved", .version = "2-1"}}})
            .build();
    const auto document = reply_of(system, {"check-updates"});
    EXPECT_EQ(fixture::field_of_each(document, "updates", "name"),
              std::vector<std::string>{"moved"});
    EXPECT_EQ(fixture::field_of_each(document, "updates", "repository"),
              std::vector<std::string>{"core"});
    const auto warnings = strings_of(document.at("warnings"));
    // Fatal, because the next check indexes the first warning. `held` must not add a warning of
    // its own.
    ASSERT_EQ(warnings.size(), 1u) << document;
    EXPECT_NE(warnings[0].find("'never'"), std::string::npos) << warnings[0];

    const auto pacman = fixture::run_pacman(system, {"-Qu"});
    EXPECT_EQ(fixture::lines_of(pacman.out), std::vector<std::string>{"moved 1-1 -> 2-1"});
}

} // namespace
} // namespace larkspur
