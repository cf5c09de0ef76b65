// remove-orphans end to end: real transactions into a temporary root, with pacman on the same
// root as the oracle.

#include "fixture.hpp"
#include "json_check.hpp"
#include "stream_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::complete_of;
using fixture::db_snapshot;
using fixture::events_named;
using fixture::Reason;
using fixture::stream_of;

// "name version" lines of pacman -Q.
std::string installed_of(const fixture::System& system)
{
    const auto run = fixture::run_pacman(system, {"-Q"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
}

TEST(RemoveOrphans, RemovesExactlyWhatPacmanListsAsOrphans)
{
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
    ASSERT_EQ(pacman_orphans, "lonely\nstray\n");

    const auto run = fixture::run_backend(system, {"remove-orphans"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto lines = stream_of(run.out);
    EXPECT_EQ(complete_of(lines).at("message"), "removed 2 orphans: lonely stray");
    EXPECT_EQ(events_named(lines, "remove"),
              (std::vector<std::string>{"stray", "stray", "lonely", "lonely"}));
    // No recursive removal: what the orphans needed stays, now an orphan of its own.
    EXPECT_EQ(installed_of(system),
              "app 1-1\nchosen 1-1\nneeded 1-1\nunder-lonely 1-1\nwanted 1-1\n");
    EXPECT_FALSE(fs::exists(system.root() / "usr/share/stray"));
    EXPECT_FALSE(fs::exists(system.root() / "usr/share/lonely"));

    // The one left now: removed by the next run. After that there is nothing to remove and no
    // transaction is started.
    EXPECT_EQ(
        complete_of(stream_of(fixture::run_backend(system, {"remove-orphans"}).out)).at("message"),
        "removed 1 orphan: under-lonely");
    const auto before = db_snapshot(system);
    const auto empty = fixture::run_backend(system, {"remove-orphans"});
    EXPECT_EQ(empty.exit_code, 0);
    const auto empty_lines = stream_of(empty.out);
    EXPECT_EQ(empty_lines.size(), 1u);
    EXPECT_EQ(complete_of(empty_lines).at("message"), "there are no orphans to remove");
    EXPECT_EQ(db_snapshot(system), before);
}

} // namespace
} // namespace larkspur
