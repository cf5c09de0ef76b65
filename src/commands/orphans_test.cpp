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
using fixture::text_of;

// Of these packages lonely, top and twice are the orphans: installed as dependencies, with nothing
// installed that needs or optionally wants them. The others each fail one condition. app and
// unneeded are explicit, lib at 1.2-1 satisfies app's lib>=1, impl holds through the iface it
// provides, helper through an optional dependency, and leaf and mid through a chain that starts at
// the orphan top. The list stands in name order, and the sizes 250, 1000 and 4000 give the total
// that the document test expects.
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

// Chosen so that the repository field takes each of its forms for the three orphans: top is only
// in core, twice is in extra and in community, where the earlier extra is expected, and lonely is
// in none, which gives null. Changing the order of the repositories changes the expected
// documents.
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

// The oracle is pacman -Qdtq on the same system, so the expected names aren't written out. A case
// added to the table needs only its installed packages.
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
        // pacman exits with 1 when its filter leaves nothing to print, so an empty list must come
        // with 1 and a filled one with 0. This also keeps a pacman run that failed from passing as
        // a system without orphans.
        EXPECT_EQ(pacman.exit_code, pacman.out.empty() ? 1 : 0) << pacman.err;
        // The two lists are compared as sequences, so the order of the names counts as well as the
        // names themselves.
        EXPECT_EQ(fixture::field_of_each(document, "orphans", "name"),
                  fixture::lines_of(pacman.out))
            << c.label;
        // The total is added up again from the listed records, which ties total_size to the
        // orphans alone: a package that is installed but not listed must not count.
        std::int64_t total = 0;
        for (const auto& orphan : document.at("orphans").as_array())
            total += signed_of(orphan.at("installed_size"));
        EXPECT_EQ(signed_of(document.at("total_size")), total) << c.label;
    }
}

// Compares the output byte for byte, and so fixes the order of the fields, null for an absent
// description, date or repository, and the single newline at the end. The total is 250 + 1000 +
// 4000 = 5250. In the second case app's 10 bytes stay out of the total, as it is installed
// explicitly.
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

// Two runs remove something and a third finds nothing. In the first, lonely and stray go.
// under-lonely is still needed by lonely when the orphans are found, so it stays until the second
// run.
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
    // Checks the fixture before anything is removed: if pacman saw other orphans here, the
    // expectations below would test something else.
    ASSERT_EQ(pacman_orphans, "lonely\nstray\n");

    const auto run = fixture::run_backend(system, {"remove-orphans"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto lines = stream_of(run.out);
    EXPECT_EQ(complete_of(lines).at("message"), "removed 2 orphans: lonely stray");
    // Two remove events come for each package, and in the opposite order to the message. The
    // message is built from the list of names, in local database order, while the events follow
    // the order in which the transaction removes.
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
    // Taken after the second removal, so that the comparison at the end covers the run without
    // orphans alone.
    const auto before = db_snapshot(system);
    const auto empty = fixture::run_backend(system, {"remove-orphans"});
    EXPECT_EQ(empty.exit_code, 0);
    const auto empty_lines = stream_of(empty.out);
    // The completion is the whole stream. A transaction would have added at least its start event.
    EXPECT_EQ(empty_lines.size(), 1u);
    EXPECT_EQ(complete_of(empty_lines).at("message"), "there are no orphans to remove");
    EXPECT_EQ(db_snapshot(system), before);
}

// A system whose orphans leave orphans behind: a chain three deep, a dependency two orphans
// share, one an explicit package keeps, a pair that needs each other (never an orphan, for
// pacman neither) and files on the root for each.
fixture::SystemBuilder rounds_system(bool optional_keeper)
{
    fixture::SystemBuilder builder;
    // Fills in what the dependency packages share, overwriting version, reason and contents, so a
    // spec given here needs only its name and depends. The file lies in a directory named after
    // the package, which lets the test compare what is left on disk by directory names.
    const auto dependency = [&](PackageSpec spec) {
        spec.version = "1-1";
        spec.reason = Reason::dependency;
        spec.contents = {{"usr/share/" + spec.name + "/data", spec.name + "\n"}};
        builder.installed(std::move(spec));
    };
    // app is the only explicit package. It holds kept in both variants and, with optional_keeper,
    // also maybe, which otherwise becomes an orphan once top is gone.
    builder.installed({.name = "app",
                       .version = "1-1",
                       .depends = {"kept"},
                       .optdepends = optional_keeper ? std::vector<std::string>{"maybe: extras"}
                                                     : std::vector<std::string>{}});
    dependency({.name = "kept"});
    // Without the optional keeper the rounds are: first top and other, which nothing needs; then
    // mid and maybe, which only top needed; then leaf and shared, as shared has lost both mid and
    // other. A fourth round finds nothing. With the keeper maybe drops out of the second round.
    dependency({.name = "top", .depends = {"mid", "maybe"}});
    dependency({.name = "mid", .depends = {"leaf>=1", "shared"}});
    dependency({.name = "leaf"});
    dependency({.name = "maybe"});
    dependency({.name = "other", .depends = {"shared", "kept"}});
    dependency({.name = "shared"});
    // Each of the two is needed by the other, so neither passes the orphan test in any round, and
    // both must still be installed at the end.
    dependency({.name = "ring-a", .depends = {"ring-b"}});
    dependency({.name = "ring-b", .depends = {"ring-a"}});
    return builder;
}

// pacman's clean-up: `pacman FLAGS $(pacman -Qdtq)` until -Qdtq lists nothing.
void pacman_rounds(const fixture::System& system, const std::vector<std::string>& flags)
{
    // The bound turns a clean-up that makes no progress into a failure instead of an endless loop.
    // Removing one round at a time, the fixture takes three removals and a fourth pass that finds
    // the list empty.
    for (int round = 0; round < 10; ++round) {
        const auto orphans = fixture::lines_of(fixture::run_pacman(system, {"-Qdtq"}).out);
        if (orphans.empty())
            return;
        std::vector<std::string> operands = flags;
        operands.push_back("--noconfirm");
        operands.insert(operands.end(), orphans.begin(), orphans.end());
        const auto run = fixture::run_pacman(system, operands);
        // ASSERT_EQ and FAIL return from the function they stand in, which is why this helper
        // returns void. The calling test goes on after it.
        ASSERT_EQ(run.exit_code, 0) << run.err;
    }
    FAIL() << "pacman still finds orphans after 10 rounds";
}

// Lists one level of usr/share, where each dependency package has its own directory; app has no
// files and doesn't show up. The names are sorted because directory iteration has no set order.
std::vector<std::string> remaining_files(const fixture::System& system)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(system.root() / "usr/share"))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// Runs the same fixture twice, once cleaned up by pacman in repeated calls and once by a single
// remove-orphans all, and compares what is left. The preflight runs first, and its plan is then
// confirmed by the removal, so the two must agree on the transaction.
TEST(RemoveOrphans, AllRoundsAgreeWithPacmanRepeatedUntilNoOrphanIsLeft)
{
    const struct {
        std::string label;
        bool optional_keeper;
        std::vector<std::string> pacman_flags;
    } cases[] = {
        {"as pacman -Rns", false, {"-Rns"}},
        // An optional dependency keeps a package off the orphan list, as -Qdt keeps it; -Rs would
        // take it with the package that needs it, so the rounds are those of -Rn.
        {"an optional dependency stays", true, {"-Rn"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Two separate builds, because both sides change their system. The builder gets the same
        // flag for each, so any later difference comes from the removal.
        const auto ours = rounds_system(c.optional_keeper).build();
        const auto theirs = rounds_system(c.optional_keeper).build();
        pacman_rounds(theirs, c.pacman_flags);

        const auto preflight = fixture::run_backend(ours, {"preflight-remove-orphans", "all"});
        ASSERT_EQ(preflight.exit_code, 0) << preflight.err;
        const auto document = fixture::parse_object(preflight.out);
        EXPECT_TRUE(document.at("error").is_null()) << preflight.out;
        // Sorted because the expectation is about which packages are listed, not about the order
        // in which the preflight lists them.
        auto listed = fixture::field_of_each(document, "packages", "name");
        std::ranges::sort(listed);
        const std::vector<std::string> expected =
            c.optional_keeper
                ? std::vector<std::string>{"leaf", "mid", "other", "shared", "top"}
                : std::vector<std::string>{"leaf", "maybe", "mid", "other", "shared", "top"};
        EXPECT_EQ(listed, expected);

        // The plan follows "all" as the second operand. The run goes through only if the removal
        // arrives at the same plan as the preflight did.
        const auto run = fixture::run_backend(
            ours, {"remove-orphans", "all", std::string(document.at("plan").as_string())});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const auto lines = stream_of(run.out);
        // The names in local database order, which is the names' order.
        std::string names;
        // The expected message also checks that the rounds are merged into one ordered list.
        // Without the optional keeper it reads "removed 6 orphans: leaf maybe mid other shared
        // top", although top and other are found in the first round.
        for (const auto& name : expected)
            names += " " + name;
        EXPECT_EQ(text_of(complete_of(lines).at("message")),
                  "removed " + std::to_string(expected.size()) + " orphans:" + names);
        // One transaction: one start, one end.
        EXPECT_EQ(events_named(lines, "transaction_start").size(), 1u);
        // Reasons are compared along with the packages, so a removal that left the right packages
        // with a changed install reason would fail too.
        EXPECT_EQ(fixture::installed_with_reasons(ours), fixture::installed_with_reasons(theirs));
        EXPECT_EQ(remaining_files(ours), remaining_files(theirs));
        EXPECT_EQ(fixture::run_pacman(ours, {"-Qdtq"}).out, "");
        EXPECT_FALSE(fixture::lock_exists(ours));

        // Nothing is left for another run.
        const auto again = fixture::run_backend(ours, {"remove-orphans", "all"});
        EXPECT_EQ(text_of(complete_of(stream_of(again.out)).at("message")),
                  "there are no orphans to remove");
    }
}

// On one system the single round plans other and top, while all rounds plan six packages, so the
// two plans must differ. The refused runs come before the accepted one, which relies on the system
// being unchanged: its plan was made at the start.
TEST(RemoveOrphans, OneRoundAndAllRoundsKeepTheirOwnPlans)
{
    const auto system = rounds_system(false).build();
    const auto plan_of_preflight = [&](const std::vector<std::string>& operands) {
        const auto run = fixture::run_backend(system, operands);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return std::string(fixture::parse_object(run.out).at("plan").as_string());
    };
    const auto one = plan_of_preflight({"preflight-remove-orphans"});
    const auto all = plan_of_preflight({"preflight-remove-orphans", "all"});
    EXPECT_NE(one, all);
    EXPECT_EQ(one, plan_of_preflight({"preflight-remove-orphans", ""}));

    // The plan of one scope confirms nothing in the other, and the refusal changes nothing.
    const auto before = db_snapshot(system);
    // Each command carries the plan of the other scope. Without "all" the plan is the first
    // operand, with it the second, so both positions are tried. The operands are well formed, and
    // the refusal therefore comes as a stream with exit code 1, not as a usage error with 2.
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"remove-orphans", all}, {"remove-orphans", "all", one}}) {
        const auto run = fixture::run_backend(system, command);
        EXPECT_EQ(run.exit_code, 1) << command.size();
        EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")),
                  "the transaction changed since its preflight");
    }
    EXPECT_EQ(db_snapshot(system), before);
    EXPECT_FALSE(fixture::lock_exists(system));

    // Without "all" the one round stays as it was: only what list-orphans lists.
    const auto run = fixture::run_backend(system, {"remove-orphans", one});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")),
              "removed 2 orphans: other top");
}

// The word is matched exactly, so "All" is refused by both commands, but for different reasons.
// The preflight takes no other word and names it in the error, while remove-orphans reads anything
// but "all" in that place as a plan, and so complains about its digits.
TEST(RemoveOrphans, AnOperandOutsideItsWordsChangesNothing)
{
    const auto system = rounds_system(false).build();
    const auto before = db_snapshot(system);
    const struct {
        std::vector<std::string> command;
        // Written as it appears inside the JSON output, with the quotes already escaped, since it
        // is compared with the raw text.
        std::string error;
    } cases[] = {
        {{"preflight-remove-orphans", "everything"},
         R"(invalid operand 'everything': the one word taken here is \"all\")"},
        {{"preflight-remove-orphans", "All"},
         R"(invalid operand 'All': the one word taken here is \"all\")"},
        {{"remove-orphans", "All"}, "invalid plan: not 64 hexadecimal digits"},
        {{"remove-orphans", "all", "x"}, "invalid plan: not 64 hexadecimal digits"},
    };
    for (const auto& c : cases) {
        const auto run = fixture::run_backend(system, c.command);
        EXPECT_EQ(run.exit_code, 2) << c.command.back();
        // A usage error is one plain JSON object and not an event stream, as the operands are
        // checked before the stream begins.
        EXPECT_EQ(run.out, R"({"error":")" + c.error + "\"}\n");
    }
    EXPECT_EQ(db_snapshot(system), before);
    EXPECT_FALSE(fixture::lock_exists(system));
}

} // namespace
} // namespace larkspur
