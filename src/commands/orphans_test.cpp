// list-orphans and remove-orphans end to end: the real program against fixture systems, real
// transactions into a temporary root, with pacman (-Qdt, and on the same root) as the oracle.

#include "fixture.hpp"
#include "json_check.hpp"
#include "pacman_output.hpp"
#include "query_check.hpp"
#include "stream_check.hpp"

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

namespace fs = std::filesystem;
using namespace query_check;
using fixture::complete_of;
using fixture::db_snapshot;
using fixture::events_named;
using fixture::PackageSpec;
using fixture::pacman_items;
using fixture::pacman_records;
using fixture::PacmanRecord;
using fixture::Reason;
using fixture::RepoSpec;
using fixture::stream_of;
using fixture::SyncDbState;

// Three of these are orphans: lonely, top and twice. lib is held by app's lib>=1, impl through the
// iface it provides, helper and sidecar by optional dependencies. mid and leaf stay off the list
// although only top, an orphan, leads to them: the test looks one step up and does not ask whether
// the package there is wanted itself. unneeded has nothing that needs it, but it was installed
// explicitly; its size of 77 would show in the total if it were counted.
std::vector<PackageSpec> orphans_installed()
{
    return {
        {.name = "app",
         .version = "1-1",
         .depends = {"lib>=1", "iface"},
         .optdepends = {"helper: extras"}},
        {.name = "helper", .version = "1-1", .reason = Reason::dependency},
        {.name = "impl", .version = "1-1", .provides = {"iface"}, .reason = Reason::dependency},
        {.name = "leaf", .version = "1-1", .reason = Reason::dependency},
        {.name = "lib", .version = "1.2-1", .reason = Reason::dependency},
        {.name = "lonely", .version = "1-1", .installed_size = 250, .reason = Reason::dependency},
        {.name = "mid", .version = "1-1", .depends = {"leaf"}, .reason = Reason::dependency},
        // Only an orphan wants it, and only optionally: still wanted.
        {.name = "sidecar", .version = "1-1", .reason = Reason::dependency},
        {.name = "top",
         .version = "1-1",
         .description = "Left behind",
         .depends = {"mid"},
         .optdepends = {"sidecar: for the side"},
         .installed_size = 1000,
         .install_date = 1700000000,
         .reason = Reason::dependency},
        {.name = "twice",
         .version = "3-1",
         .description = "In two repositories",
         .installed_size = 4000,
         .reason = Reason::dependency},
        {.name = "unneeded", .version = "1-1", .installed_size = 77},
    };
}

// Each orphan meets a different repository case: lonely is in none of them, top is in core alone,
// and twice is in both extra and community, where the documents below expect extra, the earlier
// one. The order of this list is therefore part of the fixture.
std::vector<RepoSpec> orphans_repos()
{
    return {
        {.name = "core",
         .packages = {{.name = "app", .version = "1-1"},
                      {.name = "lib", .version = "1.2-1"},
                      {.name = "top", .version = "1-1"}}},
        {.name = "extra",
         .packages = {{.name = "twice", .version = "3-1"}, {.name = "mid", .version = "1-1"}}},
        {.name = "community", .packages = {{.name = "twice", .version = "3-1"}}},
    };
}

TEST(ListOrphans, AgreesWithPacman)
{
    const struct {
        std::string label;
        std::vector<PackageSpec> installed;
    } cases[] = {
        {"orphans of every kind", orphans_installed()},
        {"no orphans",
         {{.name = "app", .version = "1-1", .depends = {"lib"}},
          {.name = "lib", .version = "1-1", .reason = Reason::dependency}}},
        // A dependency on a version the installed package does not have does not hold it.
        {"unsatisfied version",
         {{.name = "app", .version = "1-1", .depends = {"lib>=2"}},
          {.name = "lib", .version = "1-1", .reason = Reason::dependency}}},
        {"nothing installed", {}},
    };
    for (const auto& c : cases) {
        const auto system = system_with(c.installed, orphans_repos()).build();
        const auto document = reply_of(system, {"list-orphans"});
        const auto pacman = fixture::run_pacman(system, {"-Qdtq"});
        // pacman -Qdtq ends with 1 when it has nothing to list, so the exit code expected follows
        // from whether it printed anything. Two of the four cases print nothing.
        EXPECT_EQ(pacman.exit_code, pacman.out.empty() ? 1 : 0) << pacman.err;
        // The names are compared as sequences, so the order has to agree with pacman's too.
        EXPECT_EQ(fixture::field_of_each(document, "orphans", "name"),
                  fixture::lines_of(pacman.out))
            << c.label;
        // The total is added up from the entries of the same document, which ties total_size to
        // what is listed and not to a fixed number; the first case gives 250 + 1000 + 4000 = 5250.
        std::int64_t total = 0;
        for (const auto& orphan : document.at("orphans").as_array())
            total += signed_of(orphan.at("installed_size"));
        EXPECT_EQ(signed_of(document.at("total_size")), total) << c.label;
    }
}

// Compares the raw output, which also fixes what a parsed document hides: the order of the keys,
// null for an absent description, install date or repository, and an empty array with a total of 0
// when there are no orphans.
TEST(ListOrphans, WholeDocuments)
{
    const struct {
        std::string label;
        std::vector<PackageSpec> installed;
        std::string document;
    } cases[] = {
        {"orphans of every kind", orphans_installed(),
         R"({"orphans":[)"
         R"({"name":"lonely","version":"1-1","description":null,"installed_size":250,"install_date":null,"repository":null},)"
         R"({"name":"top","version":"1-1","description":"Left behind","installed_size":1000,"install_date":1700000000,"repository":"core"},)"
         R"({"name":"twice","version":"3-1","description":"In two repositories","installed_size":4000,"install_date":null,"repository":"extra"}],)"
         R"("total_size":5250})"},
        {"none",
         {{.name = "app", .version = "1-1", .installed_size = 10}},
         R"({"orphans":[],"total_size":0})"},
    };
    for (const auto& c : cases) {
        const auto system = system_with(c.installed, orphans_repos()).build();
        const auto run = fixture::run_backend(system, {"list-orphans"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.document + "\n") << c.label;
        EXPECT_EQ(run.err, "") << c.label;
    }
}

// "name version" lines of pacman -Q.
std::string installed_of(const fixture::System& system)
{
    const auto run = fixture::run_pacman(system, {"-Q"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
}

TEST(RemoveOrphans, RemovesExactlyWhatPacmanListsAsOrphans)
{
    // lonely and stray are the orphans at first. under-lonely is held by lonely until that is
    // gone; needed and wanted are held by app, one as a dependency and one optionally; chosen is
    // explicit.
    const auto system =
        fixture::SystemBuilder()
            .installed({.name = "app",
                        .version = "1-1",
                        .depends = {"needed"},
                        .optdepends = {"wanted: extras"}})
            .installed({.name = "needed", .version = "1-1", .reason = Reason::dependency})
            .installed({.name = "wanted", .version = "1-1", .reason = Reason::dependency})
            .installed({.name = "lonely",
                        .version = "1-1",
                        .depends = {"under-lonely"},
                        .reason = Reason::dependency,
                        .contents = {{"usr/share/lonely/data", "x\n"}}})
            .installed({.name = "under-lonely", .version = "1-1", .reason = Reason::dependency})
            .installed({.name = "stray",
                        .version = "1-1",
                        .reason = Reason::dependency,
                        .contents = {{"usr/share/stray", "y\n"}}})
            .installed({.name = "chosen", .version = "1-1"})
            .build();
    const auto pacman_orphans = fixture::run_pacman(system, {"-Qdtq"}).out;
    // The test stands on this starting point, so a wrong one ends it here before anything is
    // removed.
    ASSERT_EQ(pacman_orphans, "lonely\nstray\n");

    const auto run = fixture::run_backend(system, {"remove-orphans"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto lines = stream_of(run.out);
    EXPECT_EQ(complete_of(lines).at("message"), "removed 2 orphans: lonely stray");
    // Two remove events come for each package, and the transaction takes stray before lonely, the
    // reverse of the order in the message.
    EXPECT_EQ(events_named(lines, "remove"),
              (std::vector<std::string>{"stray", "stray", "lonely", "lonely"}));
    // No recursive removal: what the orphans needed stays, now an orphan of its own.
    EXPECT_EQ(installed_of(system),
              "app 1-1\nchosen 1-1\nneeded 1-1\nunder-lonely 1-1\nwanted 1-1\n");
    EXPECT_FALSE(fs::exists(system.root() / "usr/share/stray"));
    // lonely's own directory has to go as well as the file in it, so nothing of the package is
    // left under usr/share.
    EXPECT_FALSE(fs::exists(system.root() / "usr/share/lonely"));

    // The one left now: removed by the next run. After that there is nothing to remove and no
    // transaction is started.
    EXPECT_EQ(
        complete_of(stream_of(fixture::run_backend(system, {"remove-orphans"}).out)).at("message"),
        "removed 1 orphan: under-lonely");
    // Taken after the second run, so that the third can be shown to leave the database as it was.
    const auto before = db_snapshot(system);
    const auto empty = fixture::run_backend(system, {"remove-orphans"});
    EXPECT_EQ(empty.exit_code, 0);
    const auto empty_lines = stream_of(empty.out);
    // A single line, the closing one, means that no transaction events were sent.
    EXPECT_EQ(empty_lines.size(), 1u);
    EXPECT_EQ(complete_of(empty_lines).at("message"), "there are no orphans to remove");
    EXPECT_EQ(db_snapshot(system), before);
}

} // namespace
} // namespace larkspur
