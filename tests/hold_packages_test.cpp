// HoldPkg on every path by which a transaction removes installed packages, not only the removal
// of named targets: a conflict resolved by removal (install, downgrade), a replacement (upgrade),
// the orphans. Each path is shown to remove the package on a system without HoldPkg, and to
// refuse it, changing nothing, where HoldPkg names it, as pacman -R refuses it.

#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"
#include "stream_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspur {
namespace {

using fixture::complete_of;
using fixture::db_snapshot;
using fixture::lock_exists;
using fixture::PackageSpec;
using fixture::Reason;
using fixture::stream_of;
using fixture::text_of;

struct HoldCase {
    std::string path;
    std::vector<std::string> command;   // the changing command; its preflight is "preflight-" + it
    std::string held;                   // the package the path would remove
    std::vector<PackageSpec> installed; // besides the held package
    PackageSpec held_package;
    std::vector<PackageSpec> repo;   // offered by core, with package files
    std::vector<PackageSpec> cached; // package files in the cache
};

fixture::SystemBuilder system_of(const HoldCase& test, bool hold)
{
    fixture::SystemBuilder builder;
    builder.installed(test.held_package);
    for (const auto& package : test.installed)
        builder.installed(package);
    if (!test.repo.empty())
        builder.repo({.name = "core", .packages = test.repo, .package_files = true});
    if (hold)
        builder.option_line("HoldPkg = pacman " + test.held);
    return builder;
}

std::vector<std::string> preflight_of(std::vector<std::string> command)
{
    command.front() = "preflight-" + command.front();
    return command;
}

TEST(HoldPkg, NoRemovalPathRemovesAHeldPackage)
{
    const PackageSpec base{.name = "base", .version = "1-1"};
    const std::vector<HoldCase> cases = {
        {.path = "a conflict of an install",
         .command = {"install", "musl-libc"},
         .held = "glibc",
         .installed = {base},
         .held_package = {.name = "glibc", .version = "2.40-1"},
         .repo = {{.name = "musl-libc", .version = "1-1", .conflicts = {"glibc"}}}},
        {.path = "a replacement of the upgrade",
         .command = {"upgrade"},
         .held = "oldlibc",
         .installed = {base},
         .held_package = {.name = "oldlibc", .version = "1-1"},
         .repo = {{.name = "newlibc", .version = "1-1", .replaces = {"oldlibc"}},
                  {.name = "base", .version = "1-1"}}},
        {.path = "a conflict of a downgrade",
         .command = {"downgrade", "tool", "1-1"},
         .held = "glibc",
         .installed = {{.name = "tool", .version = "2-1"}},
         .held_package = {.name = "glibc", .version = "2.40-1"},
         .cached = {{.name = "tool", .version = "1-1", .conflicts = {"glibc"}}}},
        {.path = "the orphans",
         .command = {"remove-orphans"},
         .held = "glibc",
         .installed = {base},
         .held_package = {.name = "glibc", .version = "2.40-1", .reason = Reason::dependency}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.path);
        const auto free = system_of(test, false).build();
        const auto held = system_of(test, true).build();
        for (const auto* system : {&free, &held})
            for (const auto& package : test.cached)
                fixture::copy_package_file(package, {system->cache_dir()});

        // Without HoldPkg the path removes the package.
        const auto preflight =
            fixture::parse_object(fixture::run_backend(free, preflight_of(test.command)).out);
        EXPECT_TRUE(preflight.at("error").is_null()) << preflight;
        const auto names = fixture::field_of_each(preflight, "packages", "name");
        EXPECT_NE(std::ranges::find(names, test.held), names.end()) << preflight;
        const auto removed = fixture::run_backend(free, test.command);
        EXPECT_EQ(removed.exit_code, 0) << removed.out;
        EXPECT_EQ(fixture::run_pacman(free, {"-Q", test.held}).exit_code, 1);

        // With it, the preflight says why and offers no plan, the command changes nothing.
        const std::string message = test.held + " is designated as a HoldPkg";
        const auto snapshot = db_snapshot(held);
        const auto refused =
            fixture::parse_object(fixture::run_backend(held, preflight_of(test.command)).out);
        EXPECT_EQ(text_of(refused.at("error")), message);
        EXPECT_TRUE(refused.at("plan").is_null());
        EXPECT_EQ(fixture::field_of_each(refused, "packages", "name"), names);
        const auto run = fixture::run_backend(held, test.command);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")), message);
        EXPECT_EQ(db_snapshot(held), snapshot);
        EXPECT_FALSE(lock_exists(held));

        // pacman -R of what would go answers no to its HoldPkg question.
        const auto pacman = fixture::run_pacman(held, {"-Rdd", "--noconfirm", test.held});
        EXPECT_EQ(pacman.exit_code, 1);
        EXPECT_NE((pacman.out + pacman.err).find("HoldPkg was found in target list"),
                  std::string::npos)
            << pacman.out << pacman.err;
        EXPECT_EQ(db_snapshot(held), snapshot);
    }
}

} // namespace
} // namespace larkspur
