// undo and preflight-undo end to end: a real transaction made by the back end, read back from the
// pacman log as its history group and reversed from real package files in the cache, with the
// system before the transaction (and pacman -U on an identical root) as the oracle.

#include "files.hpp"
#include "fixture.hpp"
#include "http_server.hpp"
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
using fixture::installed_with_reasons;
using fixture::lock_exists;
using fixture::PackageSpec;
using fixture::Reason;
using fixture::stream_of;
using fixture::text_of;

// The id of the newest history group, and its actions as "ACTION NAME" lines.
struct NewestGroup {
    // Passed back verbatim as the operand of undo and preflight-undo, so it stays text and is not
    // parsed.
    std::string id;
    // Kept in the order the back end reports the entries. The tests compare whole vectors, so a
    // changed order fails them as much as a missing action does.
    std::vector<std::string> actions;
};

// Call it only after a transaction has reached the log: the first element of "groups" is read with
// at(), which throws when the array is empty. An undo is logged as a group too, so a test that
// needs an earlier id has to keep it before running anything else.
NewestGroup newest_group(const fixture::System& system)
{
    const auto run = fixture::run_backend(system, {"history-groups", "0", "1"});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    const auto document = fixture::parse_object(run.out);
    const auto& group = document.at("groups").as_array().at(0).as_object();
    NewestGroup newest{text_of(group.at("id")), {}};
    for (const auto& entry : group.at("entries").as_array())
        newest.actions.push_back(text_of(entry.at("action")) + " " + text_of(entry.at("package")));
    return newest;
}

// Runs a changing command that must succeed.
void run_ok(const fixture::System& system, const std::vector<std::string>& operands)
{
    const auto run = fixture::run_backend(system, operands);
    // ASSERT returns from this helper only, not from the calling test, which runs on with the
    // failure recorded. Tests that depend on the resulting state therefore assert it themselves.
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
}

// Name, version and contents match the hello that upgrade_system installs, so a restored file can
// be told from the upgraded one by its text. No reason is set here: that hello was a dependency
// has to come from the undo, not from this spec.
const PackageSpec k_hello_1{
    .name = "hello", .version = "1.0-1", .contents = {{"usr/bin/hello", "hello 1.0\n"}}};
const PackageSpec k_tool_1{.name = "tool", .version = "1-1"};

// hello (a dependency of needs-hello) and tool with upgrades waiting in the repository.
// An Archive that holds nothing: every listing is missing (404), and nothing goes out of the
// machine.
std::string empty_archive_setting()
{
    // Static so that the server outlives this call: the returned URL goes into settings that the
    // back end reads later, and every system built from them shares the one server.
    static fixture::HttpServer archive;
    return "\"" + archive.url("/packages/") + "\"";
}

// Returns the builder and not a system, so that a test can build two identical roots from it.
// needs-hello has the same version in the repository as installed, so an upgrade touches hello and
// tool only, and its unversioned dependency accepts both 1.0-1 and 2.0-1.
fixture::SystemBuilder upgrade_system()
{
    fixture::SystemBuilder builder;
    builder.setting("archive_url", empty_archive_setting());
    // hello is installed as a dependency and tool with the default explicit reason, so an undo
    // that gave everything one reason would not get back to the starting state.
    builder
        .installed({.name = "hello",
                    .version = "1.0-1",
                    .reason = Reason::dependency,
                    .contents = {{"usr/bin/hello", "hello 1.0\n"}}})
        .installed({.name = "needs-hello", .version = "1-1", .depends = {"hello"}})
        .installed({.name = "tool", .version = "1-1"})
        .repo({.name = "core",
               .packages = {{.name = "hello",
                             .version = "2.0-1",
                             .contents = {{"usr/bin/hello", "hello 2.0\n"}}},
                            {.name = "needs-hello", .version = "1-1", .depends = {"hello"}},
                            {.name = "tool", .version = "2-1"}},
               .package_files = true});
    return builder;
}

// Two identical roots go through the same upgrade, then one is undone by the back end and the
// other by pacman -U. The first must match both its own state from before the upgrade and the root
// pacman produced.
TEST(Undo, AnUndoneUpgradeGivesBackTheVersionsAndReasonsOfBefore)
{
    const auto builder = upgrade_system();
    const auto ours = builder.build();
    const auto theirs = builder.build();
    const std::string before = installed_with_reasons(ours);
    for (const auto* system : {&ours, &theirs}) {
        // The old versions have to be put in the cache by hand: the systems start with them
        // installed but without their package files, and the Archive here has none to offer.
        fixture::copy_package_file(k_hello_1, {system->cache_dir()});
        fixture::copy_package_file(k_tool_1, {system->cache_dir()});
        run_ok(*system, {"upgrade"});
    }
    // Guards the rest of the test: had the upgrade done nothing, comparing the final state with
    // `before` would prove nothing.
    ASSERT_EQ(fixture::pacman_out(ours, {"-Q", "hello"}), "hello 2.0-1\n");
    const NewestGroup group = newest_group(ours);
    EXPECT_EQ(group.actions, (std::vector<std::string>{"upgraded hello", "upgraded tool"}));

    const auto preflight = fixture::run_backend(ours, {"preflight-undo", group.id});
    EXPECT_EQ(preflight.exit_code, 0) << preflight.err;
    const auto document = fixture::parse_object(preflight.out);
    // Here old_version is what is installed now and new_version what the undo brings back, so
    // hello reads 2.0-1 to 1.0-1.
    EXPECT_EQ(boost::json::serialize(document.at("packages")),
              R"([{"name":"hello","old_version":"2.0-1","new_version":"1.0-1"},)"
              R"({"name":"tool","old_version":"2-1","new_version":"1-1"}])");
    EXPECT_TRUE(document.at("error").is_null());
    const std::string plan = text_of(document.at("plan"));

    // A plan that is not the preflight's changes nothing.
    const auto snapshot = db_snapshot(ours);
    // Sixty-four letters pass as a plan operand, so this fails with exit code 1 when compared with
    // the real plan. A malformed one such as "xyz" is already turned down with the operands, with
    // exit code 2.
    const auto refused = fixture::run_backend(ours, {"undo", group.id, std::string(64, 'a')});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(text_of(complete_of(stream_of(refused.out)).at("message")),
              "the transaction changed since its preflight");
    EXPECT_EQ(db_snapshot(ours), snapshot);
    EXPECT_FALSE(lock_exists(ours));

    const auto run = fixture::run_backend(ours, {"undo", group.id, plan});
    EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
    EXPECT_EQ(complete_of(stream_of(run.out)).at("message"), "installed 2 packages: hello tool");
    // hello is still installed, as 2.0-1, when the undo is planned, so its dependency reason is
    // read from that entry and is in place again after the downgrade.
    EXPECT_EQ(installed_with_reasons(ours), before);
    EXPECT_EQ(fixture::read_file(ours.root() / "usr/bin/hello"), "hello 1.0\n");
    EXPECT_FALSE(lock_exists(ours));

    // pacman -U of the same cached files on the identical root.
    const auto pacman = fixture::run_pacman(
        theirs, {"-U", "--noconfirm", (theirs.cache_dir() / "hello-1.0-1-any.pkg.tar.zst").string(),
                 (theirs.cache_dir() / "tool-1-1-any.pkg.tar.zst").string()});
    ASSERT_EQ(pacman.exit_code, 0) << pacman.err;
    EXPECT_EQ(installed_with_reasons(ours), installed_with_reasons(theirs));

    // Undone already: nothing is left to do.
    const auto again = fixture::run_backend(ours, {"undo", group.id});
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_EQ(complete_of(stream_of(again.out)).at("message"), "there is nothing to undo");
}

// An install that removed a conflicting package and pulled in a dependency: the undo removes
// both and brings the removed one back.
TEST(Undo, AGroupWithAnInstallAndARemovalIsReversedInOneTransaction)
{
    const PackageSpec oldtool{
        .name = "oldtool", .version = "1-1", .contents = {{"usr/bin/oldtool", "old\n"}}};
    fixture::SystemBuilder builder;
    // keep is a dependency that nothing needs. It must survive with its reason, which shows that
    // the undo removes the packages the group installed and not whatever happens to be unneeded.
    builder.installed(oldtool)
        .installed({.name = "keep", .version = "1-1", .reason = Reason::dependency})
        .repo({.name = "core",
               .packages = {{.name = "newtool",
                             .version = "1-1",
                             .depends = {"libnew"},
                             .conflicts = {"oldtool"},
                             .contents = {{"usr/bin/newtool", "new\n"}}},
                            {.name = "libnew", .version = "1-1"}},
               .package_files = true});
    const auto system = builder.build();
    const auto theirs = builder.build();
    fixture::copy_package_file(oldtool, {system.cache_dir()});
    fixture::copy_package_file(oldtool, {theirs.cache_dir()});
    const std::string before = installed_with_reasons(system);
    run_ok(system, {"install", "newtool"});
    run_ok(theirs, {"install", "newtool"});
    ASSERT_EQ(fixture::pacman_out(system, {"-Q"}), "keep 1-1\nlibnew 1-1\nnewtool 1-1\n");
    const NewestGroup group = newest_group(system);
    EXPECT_EQ(group.actions, (std::vector<std::string>{"removed oldtool", "installed libnew",
                                                       "installed newtool"}));

    const auto preflight =
        fixture::parse_object(fixture::run_backend(system, {"preflight-undo", group.id}).out);
    // What comes back is listed first, then the removals in the reverse of their install order:
    // libnew was installed before newtool, so newtool goes first.
    EXPECT_EQ(fixture::field_of_each(preflight, "packages", "name"),
              (std::vector<std::string>{"oldtool", "newtool", "libnew"}));

    const auto run = fixture::run_backend(system, {"undo", group.id});
    EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
    // oldtool has no entry left to read a reason from. Among the packages present after the undo,
    // keep and oldtool, none depends on it, so it comes back as explicitly installed, as it was.
    EXPECT_EQ(installed_with_reasons(system), before);
    EXPECT_EQ(fixture::read_file(system.root() / "usr/bin/oldtool"), "old\n");
    EXPECT_FALSE(fs::exists(system.root() / "usr/bin/newtool"));
    const auto undone = newest_group(system);
    // All three actions sit in one history group, which is what shows that a single transaction
    // did the work.
    EXPECT_EQ(undone.actions,
              (std::vector<std::string>{"removed newtool", "removed libnew", "installed oldtool"}));

    // pacman needs two transactions for it: the removal, then the cached file.
    ASSERT_EQ(fixture::run_pacman(theirs, {"-R", "--noconfirm", "newtool", "libnew"}).exit_code, 0);
    const auto pacman = fixture::run_pacman(
        theirs,
        {"-U", "--noconfirm", (theirs.cache_dir() / "oldtool-1-1-any.pkg.tar.zst").string()});
    ASSERT_EQ(pacman.exit_code, 0) << pacman.err;
    EXPECT_EQ(installed_with_reasons(system), installed_with_reasons(theirs));
    EXPECT_EQ(fixture::read_file(theirs.root() / "usr/bin/oldtool"), "old\n");
}

// pacman -Rs app took its dependency along: both come back, each with its reason.
TEST(Undo, RemovedPackagesComeBackExplicitOrAsTheDependencyOfWhatNeedsThem)
{
    // The dependency carries a version, so libdep has to be matched as 1-1 satisfying >=1 and not
    // by its name alone.
    const PackageSpec app{.name = "app", .version = "1-1", .depends = {"libdep>=1"}};
    const PackageSpec libdep{.name = "libdep", .version = "1-1"};
    auto system = fixture::SystemBuilder()
                      .installed({.name = "base", .version = "1-1"})
                      .installed(app)
                      .installed({.name = "libdep", .version = "1-1", .reason = Reason::dependency})
                      .build();
    fixture::copy_package_file(app, {system.cache_dir()});
    fixture::copy_package_file(libdep, {system.cache_dir()});
    const std::string before = installed_with_reasons(system);
    run_ok(system, {"remove", "app"});
    ASSERT_EQ(fixture::pacman_out(system, {"-Q"}), "base 1-1\n");

    const auto run = fixture::run_backend(system, {"undo", newest_group(system).id});
    EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
    // Neither package is installed when the undo is planned, so both reasons are inferred. app,
    // itself coming back, depends on libdep, which becomes a dependency; nothing among base, app
    // and libdep depends on app, which becomes explicit.
    EXPECT_EQ(installed_with_reasons(system), before);
    EXPECT_EQ(fixture::pacman_out(system, {"-Qdq"}), "libdep\n");
}

// A package the group installed that a later install needs stays, and the undo fails naming the
// dependency it would break.
TEST(Undo, APackageSomethingStillNeedsIsNotRemoved)
{
    auto system = fixture::SystemBuilder()
                      .installed({.name = "base", .version = "1-1"})
                      .repo({.name = "core",
                             .packages = {{.name = "lib", .version = "1-1"},
                                          {.name = "user", .version = "1-1", .depends = {"lib"}}},
                             .package_files = true})
                      .build();
    run_ok(system, {"install", "lib"});
    // Taken before user is installed, since from then on the newest group is that second install.
    const std::string id = newest_group(system).id;
    run_ok(system, {"install", "user"});
    const auto snapshot = db_snapshot(system);

    const auto preflight =
        fixture::parse_object(fixture::run_backend(system, {"preflight-undo", id}).out);
    // lib is still as its group left it, so the undo is not refused for a changed system. The
    // conflict only shows once the removal is prepared: user belongs to another group and is not
    // taken along.
    EXPECT_EQ(boost::json::serialize(preflight.at("unresolved")),
              R"([{"package":"user","dependency":"lib"}])");
    EXPECT_TRUE(preflight.at("plan").is_null());
    const auto run = fixture::run_backend(system, {"undo", id});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")),
              "preparing the transaction: could not satisfy dependencies (removing lib breaks "
              "dependency 'lib' required by user)");
    EXPECT_EQ(db_snapshot(system), snapshot);
    EXPECT_FALSE(lock_exists(system));
}

// Unlike the first test, no old package file is copied into the cache, so neither hello 1.0-1 nor
// tool 1-1 can be found. Both must be named in one message, joined by "; ".
TEST(Undo, EveryMissingCachedVersionIsNamedBeforeAnythingChanges)
{
    const auto system = upgrade_system().build();
    run_ok(system, {"upgrade"});
    const NewestGroup group = newest_group(system);
    // The upgrade downloaded the new versions into the cache; the old ones were never there.
    const std::string message = "no cached package hello 1.0-1 in the cache or the Archive; no "
                                "cached package tool 1-1 in the cache or the Archive";

    const auto preflight = fixture::run_backend(system, {"preflight-undo", group.id});
    // A version that cannot be found is an answer inside the document, so the command itself
    // succeeds. An unknown id, by contrast, makes preflight-undo exit with 1.
    EXPECT_EQ(preflight.exit_code, 0);
    const auto document = fixture::parse_object(preflight.out);
    EXPECT_EQ(text_of(document.at("error")), message);
    EXPECT_TRUE(document.at("plan").is_null());
    EXPECT_EQ(boost::json::serialize(document.at("packages")), "[]");

    const auto snapshot = db_snapshot(system);
    const auto run = fixture::run_backend(system, {"undo", group.id});
    EXPECT_EQ(run.exit_code, 1);
    const auto lines = stream_of(run.out);
    // The closing message is the only line: the check fails before a transaction is started, so
    // there is no progress to stream.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(text_of(complete_of(lines).at("message")), message);
    EXPECT_EQ(db_snapshot(system), snapshot);
    EXPECT_FALSE(lock_exists(system));

    // One of the two in the cache: the other is still named, and nothing changes.
    fixture::copy_package_file(k_tool_1, {system.cache_dir()});
    const auto one = fixture::run_backend(system, {"undo", group.id});
    EXPECT_EQ(text_of(complete_of(stream_of(one.out)).at("message")),
              "no cached package hello 1.0-1 in the cache or the Archive");
    // tool 1-1 could be restored now, but the undo is all or nothing, so it stays at 2-1 while
    // hello is missing.
    EXPECT_EQ(fixture::pacman_out(system, {"-Q", "tool"}), "tool 2-1\n");
}

// The oldest group of a real system is its pacstrap: undoing it would remove everything,
// glibc and pacman among it. HoldPkg refuses that as pacman -R refuses it, whatever the plan.
TEST(Undo, WhatHoldPkgProtectsIsNeverRemoved)
{
    const auto system =
        fixture::SystemBuilder()
            .installed({.name = "glibc", .version = "2.40-1"})
            .installed({.name = "pacman", .version = "7.1.0-1", .depends = {"glibc"}})
            .installed({.name = "vim", .version = "9.1-1", .depends = {"glibc"}})
            .option_line("HoldPkg = pacman glibc")
            .build();
    // The log is written by hand to make one group out of packages the builder installed directly.
    // Names and versions match the installed ones, so undoing the group means removing all three.
    fixture::write_file(system.log_file(),
                        "[2026-01-02T10:00:00+0000] [PACMAN] Running 'pacman -Sy base vim'\n"
                        "[2026-01-02T10:00:01+0000] [ALPM] transaction started\n"
                        "[2026-01-02T10:00:02+0000] [ALPM] installed glibc (2.40-1)\n"
                        "[2026-01-02T10:00:03+0000] [ALPM] installed pacman (7.1.0-1)\n"
                        "[2026-01-02T10:00:04+0000] [ALPM] installed vim (9.1-1)\n"
                        "[2026-01-02T10:00:05+0000] [ALPM] transaction completed\n");
    const NewestGroup group = newest_group(system);
    ASSERT_EQ(group.actions,
              (std::vector<std::string>{"installed glibc", "installed pacman", "installed vim"}));
    const std::string message =
        "glibc is designated as a HoldPkg; pacman is designated as a HoldPkg";
    const auto snapshot = db_snapshot(system);

    const auto preflight = fixture::run_backend(system, {"preflight-undo", group.id});
    EXPECT_EQ(preflight.exit_code, 0) << preflight.err;
    const auto document = fixture::parse_object(preflight.out);
    EXPECT_EQ(text_of(document.at("error")), message);
    EXPECT_TRUE(document.at("plan").is_null());
    // The plan of removing all three, as a front end might have kept it from elsewhere.
    const auto removal =
        fixture::parse_object(fixture::run_backend(system, {"preflight-remove", "vim"}).out);
    // The empty string stands for running without a plan. The three cases must give the same
    // message, because the HoldPkg check fails while the plan is being made, before there is one
    // to compare the operand with.
    for (const std::string& plan :
         {std::string(), std::string(64, 'a'), text_of(removal.at("plan"))}) {
        SCOPED_TRACE(plan);
        std::vector<std::string> operands = {"undo", group.id};
        // An empty operand is not the same as none, so it is left out and not passed on.
        if (!plan.empty())
            operands.push_back(plan);
        const auto run = fixture::run_backend(system, operands);
        EXPECT_EQ(run.exit_code, 1);
        const auto lines = stream_of(run.out);
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(text_of(complete_of(lines).at("message")), message);
        EXPECT_EQ(db_snapshot(system), snapshot);
        EXPECT_FALSE(lock_exists(system));
    }

    // pacman -R of the same set answers no to its HoldPkg question and removes nothing.
    const auto pacman =
        fixture::run_pacman(system, {"-R", "--noconfirm", "glibc", "pacman", "vim"});
    EXPECT_EQ(pacman.exit_code, 1);
    EXPECT_NE((pacman.out + pacman.err).find("HoldPkg was found in target list"), std::string::npos)
        << pacman.out << pacman.err;
    EXPECT_EQ(db_snapshot(system), snapshot);
}

// Covers the two kinds of failure: an id that matches no group exits with 1, while a missing or
// malformed operand exits with 2 before the log is read.
TEST(Undo, AnUnknownIdIsAnError)
{
    const auto system = upgrade_system().build();
    run_ok(system, {"upgrade"});
    // A non-numeric id is not an operand error: "abc" is looked up like the numbers and fails with
    // the same message.
    for (const std::string& id : std::vector<std::string>{"999999", "1", "abc"}) {
        const std::string message = "no transaction with id '" + id + "'";
        const auto run = fixture::run_backend(system, {"undo", id});
        EXPECT_EQ(run.exit_code, 1) << id;
        EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")), message);
        const auto preflight = fixture::run_backend(system, {"preflight-undo", id});
        EXPECT_EQ(preflight.exit_code, 1);
        EXPECT_EQ(preflight.out, "{\"error\":\"" + message + "\"}\n");
    }
    const auto missing = fixture::run_backend(system, {"undo"});
    EXPECT_EQ(missing.exit_code, 2);
    // Operands are checked before streaming begins, so undo answers here with a plain error object
    // and not with a closing stream message.
    EXPECT_EQ(missing.out, "{\"error\":\"missing operand: transaction id\"}\n");
    // The plan is parsed before the id is looked up, so the exit code is 2 whether or not a group
    // "0" exists.
    const auto bad_plan = fixture::run_backend(system, {"undo", "0", "xyz"});
    EXPECT_EQ(bad_plan.exit_code, 2);
}

} // namespace
} // namespace larkspur
