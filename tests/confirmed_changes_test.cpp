// What a user confirms in a preflight is what commits: the plan of each preflight, the changing
// commands that take it, and the fixed answers they name.

#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"
#include "stream_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::complete_of;
using fixture::installed_with_reasons;
using fixture::lock_exists;
using fixture::PackageSpec;
using fixture::Reason;
using fixture::stream_of;
using fixture::text_of;

// Something for every changing command: an update, a package to install with its dependency,
// an orphan, a cached older version.
fixture::SystemBuilder change_system()
{
    // app needs lib, so lib is no orphan although it was installed as a dependency; nothing needs
    // leftover, which makes it the only one. The repository's hello has the installed version, so
    // app is the single update.
    fixture::SystemBuilder builder;
    builder.installed({.name = "app", .version = "1-1", .depends = {"lib"}})
        .installed({.name = "lib", .version = "1-1", .reason = Reason::dependency})
        .installed({.name = "leftover", .version = "1-1", .reason = Reason::dependency})
        .installed({.name = "hello", .version = "2-1", .contents = {{"usr/bin/hello", "2\n"}}})
        .repo({.name = "core",
               .packages = {{.name = "app", .version = "2-1", .depends = {"lib"}},
                            {.name = "lib", .version = "1-1"},
                            {.name = "tool", .version = "1-1", .depends = {"toollib"}},
                            {.name = "toollib", .version = "1-1"},
                            {.name = "hello",
                             .version = "2-1",
                             .contents = {{"usr/bin/hello", "2\n"}}}},
               .package_files = true});
    return builder;
}

// Kept out of change_system: the test that downgrades copies it into the caches itself. It owns
// the same path as the installed hello, with other contents.
const PackageSpec k_old_hello{
    .name = "hello", .version = "1-1", .contents = {{"usr/bin/hello", "1\n"}}};

// One change said three ways. preflight and command have to name the same targets, since the plan
// of one is handed to the other.
struct ConfirmedCase {
    std::vector<std::string> preflight;
    std::vector<std::string> command; // the plan is appended
    std::vector<std::string> pacman;  // the same change by pacman
};

// The checks are EXPECT because ASSERT cannot be used in a function that returns a value. The
// "error" key has to be there and be null; a preflight that failed has no plan worth passing on.
std::string plan_of(const fixture::RunResult& preflight)
{
    EXPECT_EQ(preflight.exit_code, 0) << preflight.err << preflight.out;
    const auto document = fixture::parse_object(preflight.out);
    EXPECT_TRUE(document.at("error").is_null()) << preflight.out;
    return text_of(document.at("plan"));
}

TEST(ConfirmedChanges, ACommitWithItsPreflightsPlanDoesWhatPacmanDoes)
{
    // upgrade takes the plan as its second operand, so the empty word holds the first place.
    // "CACHED" marks where a file path goes, which is known only after the system for that row is
    // built.
    const ConfirmedCase cases[] = {
        {{"preflight-upgrade"}, {"upgrade", ""}, {"-Su", "--noconfirm"}},
        {{"preflight-install", "tool"},
         {"install", "tool"},
         {"-S", "--needed", "--noconfirm", "tool"}},
        {{"preflight-remove", "app"}, {"remove", "app"}, {"-Rs", "--noconfirm", "app"}},
        {{"preflight-remove-orphans"}, {"remove-orphans"}, {"-Rs", "--noconfirm", "leftover"}},
        {{"preflight-downgrade", "hello", "1-1"},
         {"downgrade", "hello", "1-1"},
         {"-U", "--noconfirm", "CACHED"}},
    };
    const auto builder = change_system();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.front());
        // Both systems come from the same description, one changed by the backend and one by
        // pacman, so a difference at the end comes from the tools. They are built anew for each
        // row, because a row alters them.
        const auto ours = builder.build();
        const auto theirs = builder.build();
        const fs::path file =
            fixture::copy_package_file(k_old_hello, {ours.cache_dir(), theirs.cache_dir()});
        // Taken after the older file is in the cache and before anything changes, as a plan holds
        // only for the transaction it was computed from.
        const auto plan = plan_of(fixture::run_backend(ours, c.preflight));
        // Upper case is the same plan.
        auto command = c.command;
        command.push_back(plan);
        // std::toupper is undefined for negative values, which a plain char may have, hence the
        // unsigned char parameter.
        std::ranges::transform(command.back(), command.back().begin(),
                               [](unsigned char d) { return static_cast<char>(std::toupper(d)); });
        const auto run = fixture::run_backend(ours, command);
        auto pacman_operands = c.pacman;
        if (pacman_operands.back() == "CACHED")
            pacman_operands.back() = (theirs.cache_dir() / file).string();
        const auto pacman = fixture::run_pacman(theirs, pacman_operands);
        // Fatal, unlike the checks on our own run: without pacman's result there is nothing to
        // compare with.
        ASSERT_EQ(pacman.exit_code, 0) << pacman.err << pacman.out;
        EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
        EXPECT_EQ(complete_of(stream_of(run.out)).at("success"), true);
        // Install reasons count as well: toollib has to arrive as a dependency and tool as asked
        // for, the way pacman records them.
        EXPECT_EQ(installed_with_reasons(ours), installed_with_reasons(theirs));
        // A lock left behind would block the next transaction.
        EXPECT_FALSE(lock_exists(ours));
    }
}

TEST(ConfirmedChanges, APlanTakenBeforeTheRepositoryMovedAheadCommitsNothing)
{
    const auto system = change_system().build();
    // Both plans are taken while the repository still offers toollib 1-1 and lib 1-1.
    const auto install_plan = plan_of(fixture::run_backend(system, {"preflight-install", "tool"}));
    const auto upgrade_plan = plan_of(fixture::run_backend(system, {"preflight-upgrade"}));

    // The repository gets a newer toollib and lib (repo-add, as a repository's maintainer adds
    // them), and a refresh brings them in.
    const fs::path repo = system.repo_dir("core");
    std::vector<std::string> add{"repo-add", "-q", (repo / "core.db.tar.gz").string()};
    // Each package upsets one plan: toollib 2-1 changes what installing tool brings in, and lib
    // 2-1 adds a second update next to app.
    for (const PackageSpec& newer : {PackageSpec{.name = "toollib", .version = "2-1"},
                                     PackageSpec{.name = "lib", .version = "2-1"}})
        add.push_back((repo / fixture::copy_package_file(newer, {repo})).string());
    const auto added = fixture::run_process(add);
    ASSERT_EQ(added.exit_code, 0) << added.err;
    // Until this refresh the backend works from the old database, for which both plans would still
    // hold.
    ASSERT_EQ(fixture::run_backend(system, {"sync-database", "true"}).exit_code, 0);

    // Taken after the refresh, which itself changes the databases, so a later difference can only
    // come from the refused commits.
    const auto before = fixture::db_snapshot(system);
    const auto tree_before = fixture::pacman_out(system, {"-Q"});
    // Both commands are run on one system; the second is a fair test because the first must leave
    // everything as it was.
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"install", "tool", install_plan}, {"upgrade", "", upgrade_plan}}) {
        SCOPED_TRACE(command.front());
        const auto run = fixture::run_backend(system, command);
        // Status 1 and not 2: the plan is well formed, it just no longer matches.
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")),
                  "the transaction changed since its preflight");
        EXPECT_EQ(run.err, "larkspur-backend: the transaction changed since its preflight\n");
        EXPECT_EQ(fixture::db_snapshot(system), before);
        EXPECT_EQ(fixture::pacman_out(system, {"-Q"}), tree_before);
        EXPECT_FALSE(lock_exists(system));
    }
    // A fresh preflight's plan commits.
    const auto fresh = plan_of(fixture::run_backend(system, {"preflight-install", "tool"}));
    // The new plan covers toollib 2-1 where the old one covered 1-1, so the two digests differ.
    EXPECT_NE(fresh, install_plan);
    EXPECT_EQ(fixture::run_backend(system, {"install", "tool", fresh}).exit_code, 0);
    EXPECT_EQ(fixture::pacman_out(system, {"-Q", "toollib"}), "toollib 2-1\n");
}

TEST(ConfirmedChanges, ThePlanIsTheDigestOfThePackageLinesInOrder)
{
    const auto system = change_system().build();
    const auto run = fixture::run_backend(system, {"preflight-remove", "app"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto document = fixture::parse_object(run.out);
    // lib goes along because it was installed as a dependency and only app needed it. The order of
    // this array is also the order of the lines that are digested.
    EXPECT_EQ(boost::json::serialize(document.at("packages")),
              R"([{"name":"app","old_version":"1-1","new_version":null},)"
              R"({"name":"lib","old_version":"1-1","new_version":null}])");
    // sha256sum of "app\t1-1\t\nlib\t1-1\t\n", the text the plan digests.
    const auto digest = fixture::run_process(
        {"sh", "-c", "printf 'app\\t1-1\\t\\nlib\\t1-1\\t\\n' | sha256sum | cut -d' ' -f1"});
    // Each line holds name, old version and new version divided by tabs, so a null new version
    // leaves a tab right before the line feed. cut ends its output with a line feed, which is why
    // one is added to the plan.
    EXPECT_EQ(text_of(document.at("plan")) + "\n", digest.out);

    // Nothing to remove has the plan of no package, and remove-orphans then takes that plan.
    const auto none =
        fixture::SystemBuilder().installed({.name = "only", .version = "1-1"}).build();
    const auto empty =
        fixture::parse_object(fixture::run_backend(none, {"preflight-remove-orphans"}).out);
    // The package "only" was not installed as a dependency, so it is no orphan. No packages give
    // no lines, and the digest is taken over empty text.
    EXPECT_EQ(boost::json::serialize(empty.at("packages")), "[]");
    EXPECT_EQ(text_of(empty.at("plan")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const auto nothing = fixture::run_backend(none, {"remove-orphans", text_of(empty.at("plan"))});
    EXPECT_EQ(nothing.exit_code, 0) << nothing.out;
    EXPECT_EQ(text_of(complete_of(stream_of(nothing.out)).at("message")),
              "there are no orphans to remove");
    // A well-formed plan that does not match is refused even when there is nothing to remove: the
    // comparison comes before the answer that there are no orphans.
    const auto other = fixture::run_backend(none, {"remove-orphans", std::string(64, 'A')});
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_EQ(text_of(complete_of(stream_of(other.out)).at("message")),
              "the transaction changed since its preflight");
}

// The answer that keeps a package file failing its check is named too (the commit then fails).
TEST(ConfirmedChanges, TheKeptCorruptedFileIsNamed)
{
    const auto system = fixture::SystemBuilder()
                            .installed({.name = "alpha", .version = "1-1"})
                            .repo({.name = "core",
                                   .packages = {{.name = "alpha", .version = "2-1"}},
                                   .package_files = true})
                            .build();
    // The junk is stored under the file name of the repository's alpha 2-1, so the upgrade meets
    // it in the cache as if it had been downloaded already.
    const fs::path cached = system.cache_dir() / "alpha-2-1-any.pkg.tar.zst";
    fixture::write_file(cached, "not a package\n");
    // No plan is given: the operand is optional, and the upgrade goes ahead without the
    // comparison.
    const auto run = fixture::run_backend(system, {"upgrade"});
    EXPECT_EQ(run.exit_code, 1);
    const auto lines = stream_of(run.out);
    // Counted, not just searched for, so that naming the file twice fails too.
    EXPECT_EQ(std::ranges::count(fixture::log_messages(lines),
                                 "keeping the corrupted package file " + cached.string() +
                                     " (invalid or corrupted package (checksum))"),
              1);
    // Only the start of the message is fixed; what follows the cause is left open.
    EXPECT_TRUE(text_of(complete_of(lines).at("message"))
                    .starts_with("committing the transaction: invalid or corrupted package"));
    EXPECT_TRUE(fs::exists(cached));
    EXPECT_FALSE(lock_exists(system));
}

TEST(ConfirmedChanges, APlanThatIsNoDigestIsAUsageError)
{
    const auto system = change_system().build();
    const auto before = fixture::db_snapshot(system);
    // The rows miss in different ways: too short, 64 characters with one that is no hexadecimal
    // digit, one digit too many, and plain words. The plan's position also varies with the
    // command, being fourth for downgrade and second for remove-orphans.
    const std::vector<std::vector<std::string>> commands = {
        {"upgrade", "", "abc"},
        {"install", "tool", std::string(63, 'a') + "g"},
        {"remove", "app", std::string(65, 'a')},
        {"downgrade", "hello", "1-1", "plan"},
        {"remove-orphans", "-"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        const auto run = fixture::run_backend(system, command);
        // A malformed plan is a usage error, so it ends with status 2 and a single error document.
        // A plan that merely no longer matches ends with status 1 and a message in the stream's
        // closing record.
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, R"({"error":"invalid plan: not 64 hexadecimal digits"})"
                           "\n");
    }
    // One comparison after the loop is enough, since none of the commands may change anything.
    EXPECT_EQ(fixture::db_snapshot(system), before);
}

} // namespace
} // namespace larkspur
