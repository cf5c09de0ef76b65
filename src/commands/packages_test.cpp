// install, remove and downgrade with their preflights, end to end: real transactions into
// temporary roots from real package files, and pacman on an identical root as the oracle.

#include "files.hpp"
#include "fixture.hpp"
#include "http_server.hpp"
#include "json_check.hpp"
#include "stream_check.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::complete_of;
using fixture::events_named;
using fixture::installed_with_reasons;
using fixture::lock_exists;
using fixture::log_messages;
using fixture::PackageSpec;
using fixture::Reason;
using fixture::RepoSpec;
using fixture::stream_of;
using fixture::text_of;

// Cuts a case's operand into the separate arguments pacman takes. Empty pieces are dropped, but
// blanks are kept and duplicates stay, so "tool,app,tool" gives three names and a pacman list in
// the cases has to be written without spaces.
std::vector<std::string> split_names(const std::string& list)
{
    std::vector<std::string> names;
    std::string::size_type start = 0;
    // The bound includes the size itself, so a list that ends in a comma gets one more pass, which
    // finds an empty piece and adds nothing. For "a," the passes start at 0 and 2, and the next
    // start, 3, ends the loop; an empty list makes one pass and returns no names.
    while (start <= list.size()) {
        const auto comma = list.find(',', start);
        const auto end = comma == std::string::npos ? list.size() : comma;
        if (end > start)
            names.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// Puts the fixed pacman options before the names of a case. The operands are taken by value, so
// the caller's braced list can be extended in place and returned.
std::vector<std::string> with_front(std::vector<std::string> operands,
                                    const std::vector<std::string>& names)
{
    operands.insert(operands.end(), names.begin(), names.end());
    return operands;
}

// The names of the preflight document's packages, in order.
std::string preflight_names(const fixture::RunResult& run)
{
    // A preflight that failed has no package list worth comparing, so the exit code is checked
    // here for each caller, with both output streams shown on failure.
    EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
    std::string names;
    // Each name gets its own newline, the last one too, which is the form pacman prints with
    // --print-format "%n". The two strings can then be compared whole, order included, and an
    // empty plan matches empty output.
    for (const auto& name :
         fixture::field_of_each(fixture::parse_object(run.out), "packages", "name"))
        names += name + "\n";
    return names;
}

// The whole preflight document of a preparation that failed on one unsatisfied dependency.
std::string unsatisfied_preflight(const std::string& package, const std::string& dependency)
{
    // The text is compared byte for byte, so the order of the keys, the empty arrays and the final
    // newline all count. In `unresolved`, `package` is the one that has the dependency, not
    // necessarily the target: removing base reports needy as the package and base as the
    // dependency.
    return R"({"conflicts":[],"replacements":[],"providers":[],"keys":[],"skipped":[],)"
           R"("total_download_size":0,"packages":[],"error":"could not satisfy dependencies",)"
           R"("unresolved":[{"package":")" +
           package + R"(","dependency":")" + dependency + "\"}],\"plan\":null}\n";
}

// Two of everything pacman -S meets: a package with a dependency to pull in, a provider, a
// group, a package in a second repository under the same name, one already up to date, one
// installed as a dependency with an upgrade waiting, and ignored ones (pacman.conf and the
// settings).
fixture::SystemBuilder install_system()
{
    // The tests build from this description more than once, so each built system starts in the
    // same state. Package files are made for both repositories because the installs really fetch
    // and unpack them. "twice" is 1-1 in core and 2-1 in extra, so the installed version shows
    // which repository was used; "g3" shares its group with the ignored "shunned", so a group can
    // be taken in part.
    fixture::SystemBuilder builder;
    builder.installed({.name = "current", .version = "1-1"})
        .installed({.name = "old", .version = "1-1", .reason = Reason::dependency})
        .repo({.name = "core",
               .packages = {{.name = "app",
                             .version = "1-1",
                             .depends = {"libdep>=1"},
                             .contents = {{"usr/bin/app", "app\n"}}},
                            {.name = "libdep",
                             .version = "1-1",
                             .contents = {{"usr/lib/libdep.so", "lib\n"}}},
                            {.name = "tool", .version = "1-1"},
                            {.name = "current", .version = "1-1"},
                            {.name = "old", .version = "2-1"},
                            {.name = "impl", .version = "1-1", .provides = {"virt=1"}},
                            {.name = "g1", .version = "1-1", .groups = {"kit"}},
                            {.name = "g2", .version = "1-1", .groups = {"kit"}},
                            {.name = "g3", .version = "1-1", .groups = {"mixkit"}},
                            {.name = "shunned", .version = "1-1", .groups = {"mixkit"}},
                            {.name = "held", .version = "1-1"},
                            {.name = "twice", .version = "1-1"},
                            {.name = "broken", .version = "1-1", .depends = {"nowhere"}}},
               .package_files = true})
        .repo({.name = "extra",
               .packages = {{.name = "twice", .version = "2-1"}},
               .package_files = true})
        .option_line("IgnorePkg = held")
        .setting("ignored_packages", "[\"shunned\"]");
    return builder;
}

// One install operand with the state it has to lead to. The two target fields differ where the
// backend leaves an ignored package out, since pacman then has to be asked for the remaining names
// alone.
struct InstallCase {
    std::string targets;           // the operand
    std::string pacman_targets;    // what pacman -S is given for the same result
    std::string installed;         // pacman -Q afterwards
    std::vector<std::string> logs; // log lines expected in the stream
};

// Runs the backend and pacman on two systems built alike and compares what is installed
// afterwards. The expected text is checked as well, so that the two agreeing on a wrong result
// would still fail.
TEST(Install, InstallsWhatPacmanSyncNeededInstalls)
{
    // pacman -Q lists by name, so this prefix serves just the cases whose new package sorts after
    // "old", such as tool and twice. Cases that add app, impl or a g package spell out the whole
    // list.
    const std::string base = "current 1-1\nold 1-1\n";
    const InstallCase cases[] = {
        {"app", "app", "app 1-1\ncurrent 1-1\nlibdep 1-1\nold 1-1\n", {}},
        {" tool , app,tool",
         "tool,app,tool",
         "app 1-1\ncurrent 1-1\nlibdep 1-1\nold 1-1\ntool 1-1\n",
         {}},
        {"extra/twice", "extra/twice", base + "twice 2-1\n", {}},
        {"twice", "twice", base + "twice 1-1\n", {}},
        {"virt", "virt", "current 1-1\nimpl 1-1\nold 1-1\n", {}},
        {"kit", "kit", "current 1-1\ng1 1-1\ng2 1-1\nold 1-1\n", {}},
        // Upgraded, and still installed as a dependency.
        {"old", "old", "current 1-1\nold 2-1\n", {}},
        // Ignored: left out and named; pacman --noconfirm would install them anyway.
        {"held,tool",
         "tool",
         base + "tool 1-1\n",
         {"skipping target: held (in IgnorePkg, IgnoreGroup or the ignored packages)"}},
        {"mixkit",
         "g3",
         "current 1-1\ng3 1-1\nold 1-1\n",
         {"skipping target: shunned (in IgnorePkg, IgnoreGroup or the ignored packages)"}},
    };
    const auto builder = install_system();
    // Fresh systems for each case keep one install from turning the next into an upgrade or a
    // skip.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.targets);
        const auto ours = builder.build();
        const auto theirs = builder.build();
        // The backend gets the whole list as one comma-separated operand, while pacman gets one
        // argument for each name. The case " tool , app,tool" therefore also covers blanks around
        // names and a name given twice.
        const auto run = fixture::run_backend(ours, {"install", c.targets});
        const auto pacman = fixture::run_pacman(
            theirs, with_front({"-S", "--needed", "--noconfirm"}, split_names(c.pacman_targets)));
        // Without a successful pacman run there is nothing to compare with. ASSERT leaves the
        // whole test, so the cases after it are not run either.
        ASSERT_EQ(pacman.exit_code, 0) << pacman.err << pacman.out;
        EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
        // Reasons are compared along with versions: libdep, pulled in by app, has to be marked as
        // a dependency, and "old" has to keep that mark through its upgrade although it was named
        // as a target.
        EXPECT_EQ(installed_with_reasons(ours), installed_with_reasons(theirs));
        EXPECT_EQ(fixture::pacman_out(ours, {"-Q"}), c.installed);
        const auto lines = stream_of(run.out);
        EXPECT_EQ(complete_of(lines).at("success"), true);
        // Exactly one line is asked for, so an ignored target that was passed over silently fails
        // here, and so does one reported twice.
        for (const auto& log : c.logs)
            EXPECT_TRUE(std::ranges::count(log_messages(lines), log) == 1) << log;
        EXPECT_FALSE(lock_exists(ours));
    }
}

TEST(Install, ReportsWhatItInstalledInTheClosingLine)
{
    const auto system = install_system().build();
    const auto lines = stream_of(fixture::run_backend(system, {"install", "app"}).out);
    // The order is that of the prepared transaction, not of the operand: app depends on libdep, so
    // libdep goes in first and is named first although only app was asked for.
    EXPECT_EQ(complete_of(lines).at("message"), "installed 2 packages: libdep app");
    // Each package shows up in two install events, one pair finished before the next begins, so
    // two packages give four names.
    EXPECT_EQ(events_named(lines, "install"),
              (std::vector<std::string>{"libdep", "libdep", "app", "app"}));
    EXPECT_EQ(fixture::read_file(system.root() / "usr/bin/app"), "app\n");
    // The -d query lists packages installed as dependencies. libdep is there because app pulled it
    // in, "old" because the system was built so, and app is absent because it was named.
    EXPECT_EQ(fixture::pacman_out(system, {"-Qdq"}), "libdep\nold\n");
}

// A conflicting installed package is removed, the fixed answer of every transaction here, and
// the closing line says so.
TEST(Install, AConflictingInstalledPackageIsReplaced)
{
    // The new package declares the conflict and the old one owns a file of its own, so the removal
    // can be seen both in the database and on disk.
    const auto system =
        fixture::SystemBuilder()
            .installed(
                {.name = "oldtool", .version = "1-1", .contents = {{"usr/bin/oldtool", "old\n"}}})
            .repo({.name = "core",
                   .packages = {{.name = "newtool",
                                 .version = "1-1",
                                 .conflicts = {"oldtool"},
                                 .contents = {{"usr/bin/newtool", "new\n"}}}},
                   .package_files = true})
            .build();
    // The preflight runs first on the same system that is then changed, so it has to report the
    // conflict and leave oldtool in place for the install to remove.
    const auto preflight =
        fixture::parse_object(fixture::run_backend(system, {"preflight-install", "newtool"}).out);
    EXPECT_EQ(boost::json::serialize(preflight.at("conflicts")),
              R"([{"package1":"newtool","package2":"oldtool"}])");
    const auto run = fixture::run_backend(system, {"install", "newtool"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Both halves come from the prepared transaction, whose additions and removals are noted
    // before the commit. The removal is named although the command was an install.
    EXPECT_EQ(complete_of(stream_of(run.out)).at("message"),
              "installed 1 package: newtool; removed 1 package: oldtool");
    EXPECT_EQ(fixture::pacman_out(system, {"-Q"}), "newtool 1-1\n");
    EXPECT_FALSE(fs::exists(system.root() / "usr/bin/oldtool"));
}

// The target passes the check, since core offers it, and is then dropped while being added because
// of the "needed" flag. The transaction is left empty, which counts as success with its own
// closing message.
TEST(Install, AnInstalledTargetAtTheRepositorysVersionIsSkipped)
{
    const auto system = install_system().build();
    const auto before = fixture::db_snapshot(system);
    const auto run = fixture::run_backend(system, {"install", "current"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto lines = stream_of(run.out);
    EXPECT_EQ(complete_of(lines).at("message"), "there is nothing to do");
    // The skip is still reported in the log, so a caller can tell why nothing was done. No
    // transaction_start event may follow, and the database has to stay as it was.
    EXPECT_EQ(std::ranges::count(log_messages(lines), "current-1-1 is up to date -- skipping"), 1);
    EXPECT_TRUE(events_named(lines, "transaction_start").empty());
    EXPECT_EQ(fixture::db_snapshot(system), before);
}

// A target nothing offers stops the command before any transaction: only the closing line,
// nothing changed, as pacman refuses the whole command.
TEST(Install, UnknownTargetsFailBeforeAnyTransaction)
{
    // The problems are gathered over the entire list before the command fails, so two unknown
    // names give one message joined by "; ". A prefix narrows the search to one repository: app
    // exists in core, but extra/app is not found, and the message then gives the name without its
    // prefix.
    const std::pair<std::string, std::string> cases[] = {
        {"app,nosuch", "target not found: nosuch"},
        {"nosuch,app,missing", "target not found: nosuch; target not found: missing"},
        {"nowhere/app", "database not found: nowhere"},
        {"extra/app", "target not found: app"},
    };
    // One system serves all the cases because none of them may change it; the snapshot is compared
    // again after each.
    const auto system = install_system().build();
    const auto before = fixture::db_snapshot(system);
    for (const auto& [targets, message] : cases) {
        SCOPED_TRACE(targets);
        // The install and its preflight share the same target check, so the text has to be the
        // same in both. Just its place differs: the message of the closing stream line for one,
        // the error of a plain document for the other, and standard error for both.
        for (const char* command : {"install", "preflight-install"}) {
            const auto run = fixture::run_backend(system, {command, targets});
            EXPECT_EQ(run.exit_code, 1);
            if (std::string_view(command) == "install") {
                const auto lines = stream_of(run.out);
                // A single line means that the closing one is all there is, so no transaction
                // event was sent before the failure.
                ASSERT_EQ(lines.size(), 1u) << run.out;
                EXPECT_EQ(complete_of(lines).at("success"), false);
                EXPECT_EQ(text_of(complete_of(lines).at("message")), message);
            } else {
                EXPECT_EQ(text_of(fixture::parse_object(run.out).at("error")), message);
            }
            EXPECT_EQ(run.err, "larkspur-backend: " + message + "\n");
        }
        EXPECT_EQ(fixture::db_snapshot(system), before);
        EXPECT_FALSE(lock_exists(system));
        EXPECT_NE(
            fixture::run_pacman(system, with_front({"-S", "--noconfirm"}, split_names(targets)))
                .exit_code,
            0);
    }
    // pacman ran last in each pass, after that pass had compared its snapshot, so this final
    // comparison covers its run on the last case as well.
    EXPECT_EQ(fixture::db_snapshot(system), before);
}

// A named target is never silently left out: one whose dependency no repository has fails the
// whole install, as pacman -S --noconfirm fails, and its preflight says so.
TEST(Install, ATargetWithAnUnresolvableDependencyFailsTheInstall)
{
    // "broken" is in core and so passes the target check; its dependency "nowhere" is missed
    // later, when the transaction is prepared. That is why the messages here speak of preparing,
    // unlike those for an unknown target.
    const auto builder = install_system();
    const auto ours = builder.build();
    const auto theirs = builder.build();
    const auto before = fixture::db_snapshot(ours);
    // The preflight succeeds as a command, with exit code 0, because it could answer the question:
    // the failure is part of its document. The install of the same targets ends with 1.
    const auto preflight = fixture::run_backend(ours, {"preflight-install", "tool,broken"});
    EXPECT_EQ(preflight.exit_code, 0) << preflight.err;
    EXPECT_EQ(preflight.out, unsatisfied_preflight("broken", "nowhere"));
    const auto run = fixture::run_backend(ours, {"install", "tool,broken"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")),
              "preparing the transaction: could not satisfy dependencies (unable to satisfy "
              "dependency 'nowhere' required by broken)");
    EXPECT_EQ(fixture::run_pacman(theirs, {"-S", "--noconfirm", "tool", "broken"}).exit_code, 1);
    // "tool" could have been installed by itself, so equal states show that neither program went
    // ahead with the part that would have worked.
    EXPECT_EQ(installed_with_reasons(ours), installed_with_reasons(theirs));
    EXPECT_EQ(fixture::db_snapshot(ours), before);
    EXPECT_FALSE(lock_exists(ours));
}

// A database that was never downloaded offers no packages, so tool looks unknown. The warnings
// about sync databases are added after the target problems, and just when there is such a problem;
// an install whose targets are all found does not fail over them.
TEST(Install, ATargetNotFoundNamesTheSyncDatabasesThatCouldNotBeRead)
{
    const auto system = fixture::SystemBuilder()
                            .repo({.name = "core",
                                   .packages = {{.name = "tool", .version = "1-1"}},
                                   .state = fixture::SyncDbState::never_downloaded,
                                   .package_files = true})
                            .build();
    const auto run = fixture::run_backend(system, {"install", "tool"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")),
              "target not found: tool; sync database 'core' has never been downloaded (no file " +
                  system.sync_db_file("core").string() + "); refresh the databases");
    // Refreshed, the same install goes through.
    EXPECT_EQ(fixture::run_backend(system, {"sync-database"}).exit_code, 0);
    EXPECT_EQ(fixture::run_backend(system, {"install", "tool"}).exit_code, 0);
    EXPECT_EQ(fixture::pacman_out(system, {"-Q"}), "tool 1-1\n");
}

// pacman's print mode serves as the model for the order as well as the contents, and runs on the
// same system since neither side changes it. For "current" both lists are empty.
TEST(PreflightInstall, ListsWhatPacmanWouldInstallInOrderAndChangesNothing)
{
    const std::pair<std::string, std::string> cases[] = {
        {"app", "app"},         {"tool,app", "tool,app"}, {"extra/twice", "extra/twice"},
        {"virt", "virt"},       {"kit", "kit"},           {"old", "old"},
        {"current", "current"}, {"held,tool", "tool"},
    };
    const auto system = install_system().build();
    const auto before = fixture::db_snapshot(system);
    for (const auto& [targets, pacman_targets] : cases) {
        SCOPED_TRACE(targets);
        const auto run = fixture::run_backend(system, {"preflight-install", targets});
        const auto pacman =
            fixture::pacman_out(system, with_front({"-Sp", "--needed", "--print-format", "%n"},
                                                   split_names(pacman_targets)));
        EXPECT_EQ(preflight_names(run), pacman);
        EXPECT_EQ(fixture::db_snapshot(system), before);
        EXPECT_FALSE(lock_exists(system));
    }
    const auto document =
        fixture::parse_object(fixture::run_backend(system, {"preflight-install", "old,app"}).out);
    // Here the order follows the transaction: "old" was named first, and libdep comes ahead of the
    // app that needs it. A null old_version marks a package that is not installed yet, while "old"
    // shows both versions as an upgrade.
    EXPECT_EQ(boost::json::serialize(document.at("packages")),
              R"([{"name":"old","old_version":"1-1","new_version":"2-1"},)"
              R"({"name":"libdep","old_version":null,"new_version":"1-1"},)"
              R"({"name":"app","old_version":null,"new_version":"1-1"}])");
    // The expected total is added up from the real files in the repository, so it holds whatever
    // size the packages are built to. Nothing has been downloaded yet, so all three count in full,
    // the dependency included.
    std::int64_t sizes = 0;
    for (const char* file :
         {"old-2-1-any.pkg.tar.zst", "libdep-1-1-any.pkg.tar.zst", "app-1-1-any.pkg.tar.zst"})
        sizes += static_cast<std::int64_t>(fs::file_size(system.repo_dir("core") / file));
    EXPECT_EQ(document.at("total_download_size").as_int64(), sizes);
}

// Installed packages with every kind of dependency a recursive removal meets, a changed
// configuration file, and HoldPkg both as a target and as a dependency.
fixture::SystemBuilder removal_system()
{
    // Removing app takes libdep, and with it deeper, since nothing else needs them. "shared" stays
    // because "other" depends on it, and "chosen" stays because it was installed explicitly.
    // HoldPkg names glibc outright, while "held*" matches heldlib but not holder, so holder is
    // held back just through its dependency.
    fixture::SystemBuilder builder;
    builder
        .installed({.name = "app",
                    .version = "1-1",
                    .depends = {"libdep", "shared", "chosen"},
                    .contents = {{"usr/bin/app", "app\n"}, {"etc/app.conf", "colour = red\n"}},
                    .backup = {"etc/app.conf"}})
        .installed({.name = "libdep",
                    .version = "1-1",
                    .depends = {"deeper"},
                    .reason = Reason::dependency,
                    .contents = {{"usr/lib/libdep.so", "lib\n"}}})
        .installed({.name = "deeper", .version = "1-1", .reason = Reason::dependency})
        .installed({.name = "shared", .version = "1-1", .reason = Reason::dependency})
        .installed({.name = "other", .version = "1-1", .depends = {"shared"}})
        .installed({.name = "chosen", .version = "1-1"})
        .installed({.name = "base", .version = "1-1"})
        .installed({.name = "needy", .version = "1-1", .depends = {"base"}})
        .installed({.name = "glibc", .version = "1-1"})
        .installed({.name = "holder", .version = "1-1", .depends = {"heldlib"}})
        .installed({.name = "heldlib", .version = "1-1", .reason = Reason::dependency})
        .installed({.name = "tool",
                    .version = "1-1",
                    .groups = {"toolkit"},
                    .contents = {{"usr/bin/tool", "tool\n"}}})
        .option_line("HoldPkg = glibc held*");
    return builder;
}

// A removal is run with the same operand on both sides, so one list is enough here; the expected
// outcome covers failures as well as successes.
struct RemovalCase {
    std::string targets;
    std::string message; // of the closing line
    bool success;
};

TEST(Remove, RemovesWhatPacmanRemoveRecursiveRemoves)
{
    // The failures arise at different stages. glibc and nosuch are caught while the targets are
    // checked. base and holder pass that check and fail once the transaction is prepared: base
    // because needy would break and nothing cascades, holder because the recursion has by then
    // added heldlib. A repeated name counts once, so "tool,app,tool" removes four packages.
    const RemovalCase cases[] = {
        {"app", "removed 3 packages: app libdep deeper", true},
        {"tool,app,tool", "removed 4 packages: app libdep deeper tool", true},
        {"toolkit", "removed 1 package: tool", true},
        {"base",
         "preparing the transaction: could not satisfy dependencies (removing base breaks "
         "dependency 'base' required by needy)",
         false},
        {"glibc", "glibc is designated as a HoldPkg", false},
        {"holder", "heldlib is designated as a HoldPkg", false},
        {"tool,nosuch", "target not found: nosuch", false},
    };
    const auto builder = removal_system();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.targets);
        const auto ours = builder.build();
        const auto theirs = builder.build();
        // The configuration file is changed on both systems before the removal, so that it differs
        // from what the package installed. An unchanged one would be deleted without leaving a
        // .pacsave copy.
        for (const auto* system : {&ours, &theirs})
            fixture::write_file(system->root() / "etc/app.conf", "colour = blue\n");
        const auto before = fixture::db_snapshot(ours);
        const auto run = fixture::run_backend(ours, {"remove", c.targets});
        const auto pacman =
            fixture::run_pacman(theirs, with_front({"-Rs", "--noconfirm"}, split_names(c.targets)));
        EXPECT_EQ(pacman.exit_code, c.success ? 0 : 1) << pacman.err << pacman.out;
        EXPECT_EQ(run.exit_code, c.success ? 0 : 1) << run.err;
        const auto complete = complete_of(stream_of(run.out));
        EXPECT_EQ(complete.at("success"), c.success);
        EXPECT_EQ(text_of(complete.at("message")), c.message);
        EXPECT_EQ(installed_with_reasons(ours), installed_with_reasons(theirs));
        // A refused removal has to be refused whole: for "tool,nosuch" the installed tool must
        // still be there.
        if (!c.success) {
            EXPECT_EQ(fixture::db_snapshot(ours), before);
        }
        // Existence is compared with pacman's result instead of a list for each case. After "app"
        // this means no etc/app.conf but a .pacsave beside it; after a refused removal the
        // original files are still in place.
        for (const char* file : {"usr/bin/app", "usr/lib/libdep.so", "usr/bin/tool", "etc/app.conf",
                                 "etc/app.conf.pacsave"})
            EXPECT_EQ(fs::exists(ours.root() / file), fs::exists(theirs.root() / file)) << file;
        EXPECT_FALSE(lock_exists(ours));
    }
}

TEST(Remove, FilesGoAndAChangedBackupFileIsSaved)
{
    const auto system = removal_system().build();
    fixture::write_file(system.root() / "etc/app.conf", "colour = blue\n");
    const auto lines = stream_of(fixture::run_backend(system, {"remove", "app"}).out);
    EXPECT_EQ(complete_of(lines).at("success"), true);
    // The package that depends comes before what it depends on, the reverse of an installation, so
    // that no installed package lacks its dependency on the way. Each name again stands for a pair
    // of events.
    EXPECT_EQ(events_named(lines, "remove"),
              (std::vector<std::string>{"app", "app", "libdep", "libdep", "deeper", "deeper"}));
    EXPECT_FALSE(fs::exists(system.root() / "usr/bin/app"));
    EXPECT_FALSE(fs::exists(system.root() / "usr/lib/libdep.so"));
    EXPECT_FALSE(fs::exists(system.root() / "etc/app.conf"));
    // The saved copy has to hold the edited text, not the "colour = red" that the package came
    // with.
    EXPECT_EQ(fixture::read_file(system.root() / "etc/app.conf.pacsave"), "colour = blue\n");
    // What nothing else needed went with it; the rest stays, explicit and needed alike.
    EXPECT_EQ(fixture::pacman_out(system, {"-Qq"}),
              "base\nchosen\nglibc\nheldlib\nholder\nneedy\nother\nshared\ntool\n");
}

TEST(PreflightRemove, ListsWhatPacmanWouldRemoveInOrderAndChangesNothing)
{
    const auto system = removal_system().build();
    const auto before = fixture::db_snapshot(system);
    // "other" goes alone, because app still needs "shared". "chosen,app" takes chosen too: its
    // explicit reason protects it from the recursion but not from being named, and the app that
    // depends on it leaves in the same transaction.
    for (const char* targets : {"app", "tool,app", "other", "chosen,app"}) {
        SCOPED_TRACE(targets);
        const auto run = fixture::run_backend(system, {"preflight-remove", targets});
        const auto pacman = fixture::pacman_out(
            system, with_front({"-Rsp", "--print-format", "%n"}, split_names(targets)));
        EXPECT_EQ(preflight_names(run), pacman);
        EXPECT_EQ(fixture::db_snapshot(system), before);
        EXPECT_FALSE(lock_exists(system));
    }

    const auto broken = fixture::run_backend(system, {"preflight-remove", "base"});
    EXPECT_EQ(broken.exit_code, 0) << broken.err;
    EXPECT_EQ(broken.out, unsatisfied_preflight("needy", "base"));
    // Since heldlib is found just after the recursion has been worked out, the document can still
    // list both packages beside the error. The null plan leaves nothing that a later remove could
    // be given to confirm.
    const auto held = fixture::run_backend(system, {"preflight-remove", "holder"});
    EXPECT_EQ(held.out,
              R"({"conflicts":[],"replacements":[],"providers":[],"keys":[],"skipped":[],)"
              R"("total_download_size":0,"packages":[)"
              R"({"name":"holder","old_version":"1-1","new_version":null},)"
              R"({"name":"heldlib","old_version":"1-1","new_version":null}],)"
              R"("error":"heldlib is designated as a HoldPkg","unresolved":[],"plan":null})"
              "\n");
    // A held package named directly fails before any transaction is prepared, so there is no
    // package list, just the error object and exit code 1.
    const auto direct = fixture::run_backend(system, {"preflight-remove", "glibc"});
    EXPECT_EQ(direct.exit_code, 1);
    EXPECT_EQ(direct.out, R"({"error":"glibc is designated as a HoldPkg"})"
                          "\n");
    EXPECT_EQ(fixture::db_snapshot(system), before);
    EXPECT_FALSE(lock_exists(system));
}

// An Archive that holds nothing: every listing is missing (404), and nothing goes out of the
// machine.
std::string empty_archive_setting()
{
    // Being static, the server starts at the first call and runs until the program ends, so its
    // address stays valid for each system built with it.
    static fixture::HttpServer archive;
    // The quotes are part of the setting's value, which is handed over as literal text, just as
    // the list of ignored packages is.
    return "\"" + archive.url("/packages/") + "\"";
}

// hello is installed as a dependency so that a downgrade which reset the reason would show.
// needs-hello asks for no particular version, so the older hello satisfies it too and the
// transaction can be prepared.
fixture::SystemBuilder downgrade_system()
{
    fixture::SystemBuilder builder;
    // A version that the cache lacks is looked for in the Archive next, so this setting has to be
    // in place even for tests that mean to use the cache alone.
    builder.setting("archive_url", empty_archive_setting());
    builder
        .installed({.name = "hello",
                    .version = "2.0-1",
                    .reason = Reason::dependency,
                    .contents = {{"usr/bin/hello", "hello 2.0\n"}}})
        .installed({.name = "needs-hello", .version = "1-1", .depends = {"hello"}});
    return builder;
}

// The same package at a lower version, with different file contents, so a test can tell from the
// disk as well as from the database that the old one was unpacked.
const PackageSpec k_old_hello{
    .name = "hello", .version = "1.0-1", .contents = {{"usr/bin/hello", "hello 1.0\n"}}};

TEST(Downgrade, InstallsTheCachedVersionAsPacmanUpgradeDoes)
{
    const auto builder = downgrade_system();
    const auto ours = builder.build();
    const auto theirs = builder.build();
    fixture::copy_package_file(k_old_hello, {ours.cache_dir(), theirs.cache_dir()});
    // Not package files of hello 1.0-1: a signature, a partial download, another package.
    for (const char* decoy : {"hello-1.0-1-any.pkg.tar.zst.sig", "hello-0.9-1-any.pkg.tar.zst.part",
                              "hello-1.0-1-1-any.pkg.tar.zst"})
        fixture::write_file(ours.cache_dir() / decoy, "not a package\n");

    // The backend finds the file from name and version among the decoys, while pacman is given its
    // exact path. Equal results then show that the right file was picked.
    const auto run = fixture::run_backend(ours, {"downgrade", "hello", "1.0-1"});
    const auto pacman = fixture::run_pacman(
        theirs,
        {"-U", "--noconfirm", (theirs.cache_dir() / "hello-1.0-1-any.pkg.tar.zst").string()});
    ASSERT_EQ(pacman.exit_code, 0) << pacman.err;
    EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
    // This includes the reason: hello was a dependency before and has to remain one, although the
    // user named it.
    EXPECT_EQ(installed_with_reasons(ours), installed_with_reasons(theirs));
    EXPECT_EQ(fixture::pacman_out(ours, {"-Q", "hello"}), "hello 1.0-1\n");
    EXPECT_EQ(fixture::read_file(ours.root() / "usr/bin/hello"), "hello 1.0\n");
    const auto lines = stream_of(run.out);
    EXPECT_EQ(complete_of(lines).at("message"), "installed 1 package: hello");
    // The closing line counts the package as installed, since it was added to the transaction,
    // while the events and the log call the step a downgrade.
    EXPECT_EQ(events_named(lines, "downgrade"), (std::vector<std::string>{"hello", "hello"}));
    EXPECT_EQ(std::ranges::count(log_messages(lines), "downgrading package hello (2.0-1 => 1.0-1)"),
              1);
    EXPECT_FALSE(lock_exists(ours));

    // Versions the cache does not hold, 1.0 only as the start of 1.0-1.
    for (const char* version : {"2.0-1", "0.9-1", "1.0"}) {
        // By now 1.0-1 is installed. 2.0-1 was installed before but its file was never in the
        // cache, 0.9-1 is there just as a partial download, and 1.0 lacks the release number; each
        // has to match in full to be found.
        SCOPED_TRACE(version);
        const auto before = fixture::db_snapshot(ours);
        const auto missing = fixture::run_backend(ours, {"downgrade", "hello", version});
        EXPECT_EQ(missing.exit_code, 1);
        const auto lines_missing = stream_of(missing.out);
        // The version is looked up while the plan is being made, so the command ends with its
        // closing line alone and no transaction has begun.
        ASSERT_EQ(lines_missing.size(), 1u);
        EXPECT_EQ(text_of(complete_of(lines_missing).at("message")),
                  "no cached package hello " + std::string(version) +
                      " in the cache or the Archive");
        EXPECT_EQ(fixture::db_snapshot(ours), before);
    }
}

// Every CacheDir is searched, in pacman.conf's order.
TEST(Downgrade, TheFileMayBeInAnyCacheDirectory)
{
    const auto system = downgrade_system().build();
    const fs::path second = system.root() / "srv/second-cache";
    fs::create_directories(second);
    std::string conf = fixture::read_file(system.pacman_conf());
    // The 10 characters replaced are "[options]" and its newline. The new directory thus comes
    // ahead of any CacheDir the file already sets, and the rest of the file is kept. The section
    // line has to be there: with no match, replace would throw.
    conf.replace(conf.find("[options]\n"), 10, "[options]\nCacheDir = " + second.string() + "/\n");
    fixture::write_file(system.pacman_conf(), conf);
    // The file is put in the added directory alone, so the downgrade can succeed just by searching
    // beyond the usual cache.
    fixture::copy_package_file(k_old_hello, {second});
    const auto run = fixture::run_backend(system, {"downgrade", "hello", "1.0-1"});
    EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
    EXPECT_EQ(fixture::pacman_out(system, {"-Q", "hello"}), "hello 1.0-1\n");
}

// LocalFileSigLevel = Required: an unsigned cached file is refused, as pacman -U refuses it.
TEST(Downgrade, TheFilesSignatureIsCheckedAsLocalFileSigLevelSays)
{
    // The test package carries no signature, so requiring one for local files makes the load
    // itself fail, before any transaction starts.
    const auto system = downgrade_system().option_line("LocalFileSigLevel = Required").build();
    fixture::copy_package_file(k_old_hello, {system.cache_dir()});
    const auto before = fixture::db_snapshot(system);
    const auto run = fixture::run_backend(system, {"downgrade", "hello", "1.0-1"});
    EXPECT_EQ(run.exit_code, 1);
    const std::string file = (system.cache_dir() / "hello-1.0-1-any.pkg.tar.zst").string();
    const auto pacman = fixture::run_pacman(system, {"-U", "--noconfirm", file});
    EXPECT_EQ(pacman.exit_code, 1);
    // pacman: "error: '<file>': <libalpm's error>".
    const auto quoted = pacman.err.find("'" + file + "': ");
    // If pacman's wording did not contain the quoted path, the offsets below would be meaningless,
    // so the test stops here and shows what it printed.
    ASSERT_NE(quoted, std::string::npos) << pacman.err;
    // Takes the rest of the line after the quoted path. The 4 covers the two quotes, the colon and
    // the space: with a path of 3 characters found at 7, the error starts at 14, and a newline at
    // 20 gives 20 - 7 - 3 - 4 = 6 characters. Comparing with pacman's own words keeps the libalpm
    // text out of the test.
    const std::string libalpm_error = pacman.err.substr(
        quoted + file.size() + 4, pacman.err.find('\n', quoted) - quoted - file.size() - 4);
    EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")),
              "loading '" + file + "': " + libalpm_error);
    EXPECT_EQ(fixture::db_snapshot(system), before);
    EXPECT_EQ(fixture::pacman_out(system, {"-Q", "hello"}), "hello 2.0-1\n");
}

// Another run holds the lock: each command fails naming the lock file before anything is
// changed, and the other run's lock stays.
TEST(Lock, ALockedDatabaseFailsEveryCommandCleanly)
{
    // Each target used below is valid, and the old hello is in the cache, so every command gets
    // through its own checks and fails at the lock, not earlier.
    const auto system = downgrade_system()
                            .repo({.name = "core",
                                   .packages = {{.name = "tool", .version = "1-1"}},
                                   .package_files = true})
                            .build();
    fixture::copy_package_file(k_old_hello, {system.cache_dir()});
    // An empty file is enough, since it is the existence of the lock that counts.
    fixture::write_file(system.db_path() / "db.lck", "");
    const auto before = fixture::db_snapshot(system);
    const std::string lock = (system.db_path() / "db.lck").string();
    const std::string message = "starting the transaction: unable to lock database: " + lock +
                                " exists; another package manager may be running. If you're "
                                "sure none is running, you can remove " +
                                lock;
    // The flag says whether a command streams its result or prints one document, which decides
    // where the message is found. The preflights are listed because they prepare a real
    // transaction and so need the lock as well.
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"install", "tool"}, true},
        {{"remove", "needs-hello"}, true},
        {{"downgrade", "hello", "1.0-1"}, true},
        {{"preflight-install", "tool"}, false},
        {{"preflight-remove", "needs-hello"}, false},
    };
    for (const auto& [operands, streamed] : cases) {
        SCOPED_TRACE(operands.front());
        const auto run = fixture::run_backend(system, operands);
        EXPECT_EQ(run.exit_code, 1);
        if (streamed) {
            const auto lines = stream_of(run.out);
            EXPECT_EQ(complete_of(lines).at("success"), false);
            EXPECT_EQ(text_of(complete_of(lines).at("message")), message);
        } else {
            EXPECT_EQ(text_of(fixture::parse_object(run.out).at("error")), message);
        }
        EXPECT_EQ(fixture::db_snapshot(system), before);
        // The lock belongs to someone else here, so a command that removed it while cleaning up
        // after its own failure would be wrong.
        EXPECT_TRUE(lock_exists(system));
    }
}

// Two packages to install; the first one's scriptlet takes its time, so that a signal sent
// while it runs arrives in the middle of the commit.
fixture::SystemBuilder slow_install_system()
{
    fixture::SystemBuilder builder;
    // The scriptlet's echo gives the tests a line to wait for, and the sleep leaves a second in
    // which the signal or the cancel line can arrive before bnext has its turn.
    builder.repo({.name = "core",
                  .packages = {{.name = "aslow",
                                .version = "1-1",
                                .contents = {{"usr/share/aslow", "1\n"}},
                                .install_script = "post_install() {\n"
                                                  "    echo 'aslow: waiting'\n"
                                                  "    sleep 1\n"
                                                  "}\n"},
                               {.name = "bnext",
                                .version = "1-1",
                                .contents = {{"usr/share/bnext", "1\n"}}}},
                  .package_files = true});
    return builder;
}

TEST(Signals, SigtermDuringAnInstallStopsItBetweenPackagesAndReleasesTheLock)
{
    if (!fixture::can_run_scriptlets())
        GTEST_SKIP() << "the signal is sent on the scriptlet's line: libalpm runs it chrooted, "
                        "which only root can";
    const auto system = slow_install_system().build();
    // The signal is tied to the scriptlet's output and not to a delay, so it arrives while aslow
    // is being installed, however fast the machine is.
    const auto [run, sent] = fixture::run_backend_signalled_at(system, {"install", "aslow,bnext"},
                                                               "aslow: waiting", SIGTERM);
    // If the awaited line was never seen, no signal was sent and the checks below would say
    // nothing about interruption.
    ASSERT_TRUE(sent);
    // An exit code of 1 with a complete closing line shows that the signal was handled as a
    // failure of the commit, and did not simply end the process.
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const auto complete = complete_of(stream_of(run.out));
    EXPECT_EQ(complete.at("success"), false);
    EXPECT_EQ(text_of(complete.at("message")),
              "committing the transaction: interrupted by SIGTERM");
    EXPECT_FALSE(lock_exists(system));
    // The package under way is finished and recorded, and the next one is not started: aslow is
    // installed in full, bnext leaves neither a record nor a file.
    EXPECT_EQ(fixture::pacman_out(system, {"-Q"}), "aslow 1-1\n");
    EXPECT_FALSE(fs::exists(system.root() / "usr/share/bnext"));

    // The system is whole: the rest can be installed, and removed again.
    EXPECT_EQ(fixture::run_backend(system, {"install", "aslow,bnext"}).exit_code, 0);
    // The repeated install names both packages again; aslow is up to date and is passed over, so
    // just bnext had to be added.
    EXPECT_EQ(fixture::pacman_out(system, {"-Q"}), "aslow 1-1\nbnext 1-1\n");
}

TEST(Cancel, ACancelLineInterruptsAsSigintDoes)
{
    if (!fixture::can_run_scriptlets())
        GTEST_SKIP() << "the line is sent on the scriptlet's output: libalpm runs it chrooted, "
                        "which only root can";
    const auto system = slow_install_system().build();
    // The callback may be called again as more output arrives. The flag makes sure that the lines
    // go in once, and afterwards shows that the awaited output was seen at all.
    bool sent = false;
    const auto run =
        fixture::run_backend_fed(system, {"install", "aslow,bnext"}, [&](std::string_view out) {
            if (sent || out.find("aslow: waiting") == std::string_view::npos)
                return fixture::Feed{};
            sent = true;
            // The line before it is no command and has to be ignored without keeping "cancel" from
            // being read. Both are sent together, so the input has to be split into lines.
            return fixture::Feed{.text = "status\ncancel\n"};
        });
    ASSERT_TRUE(sent);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const auto complete = complete_of(stream_of(run.out));
    EXPECT_EQ(text_of(complete.at("message")), "committing the transaction: interrupted by SIGINT");
    EXPECT_FALSE(lock_exists(system));
    EXPECT_EQ(fixture::pacman_out(system, {"-Q"}), "aslow 1-1\n");
    EXPECT_FALSE(fs::exists(system.root() / "usr/share/bnext"));
}

// Checks that just a whole line reading "cancel" interrupts. The install has to run to its end,
// and closing the input must not count as a request to stop.
TEST(Cancel, OtherLinesAndTheEndOfInputChangeNothing)
{
    const auto system = slow_install_system().build();
    bool fed = false;
    const auto run =
        fixture::run_backend_fed(system, {"install", "aslow,bnext"}, [&](std::string_view) {
            if (fed)
                return fixture::Feed{};
            fed = true;
            // Each piece comes close to the command: extra words, a leading blank, a longer word,
            // and a beginning cut off by the end of input without a newline.
            return fixture::Feed{.text = "cancel please\n cancel\ncancelled\ncanc", .close = true};
        });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(complete_of(stream_of(run.out)).at("success"), true);
    EXPECT_EQ(fixture::pacman_out(system, {"-Q"}), "aslow 1-1\nbnext 1-1\n");
    EXPECT_FALSE(lock_exists(system));
}

// Once the reader is gone, writing the stream fails. A transaction already under way must not be
// dropped for that, so both commands still have to finish with 0.
TEST(Signals, AReaderThatGoesAwayDoesNotStopAnInstallOrARemoval)
{
    const auto system = slow_install_system().build();
    // Closes the backend's output at the first chance, whatever was printed, so nearly the whole
    // run goes on without a reader.
    const auto close_at_once = [](int, std::string_view) { return fixture::Watch::close_stdout; };
    EXPECT_EQ(
        fixture::run_backend_watched(system, {"install", "aslow,bnext"}, close_at_once).exit_code,
        0);
    EXPECT_EQ(fixture::pacman_out(system, {"-Q"}), "aslow 1-1\nbnext 1-1\n");
    EXPECT_EQ(
        fixture::run_backend_watched(system, {"remove", "aslow,bnext"}, close_at_once).exit_code,
        0);
    // With both packages gone the list is empty. As the output of these runs is lost to the test,
    // the database is what shows that the work was done.
    EXPECT_EQ(fixture::run_pacman(system, {"-Q"}).out, "");
    EXPECT_FALSE(lock_exists(system));
}

// Operands that are no package names are usage errors, before the settings are read.
TEST(Targets, OperandsThatAreNoNamesAreUsageErrors)
{
    // "core/" has a repository but no name, "/app" a name but an empty repository. remove and
    // downgrade take no prefix, so there the slash itself is refused and the message leaves out
    // the part about 'repo/'. That also keeps a path such as "../hello" from being used as a name.
    // A version that is absent and one that is empty give the same message.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"install"}, "missing operand: package names"},
        {{"install", " , ,"}, "missing operand: package names"},
        {{"preflight-remove", ""}, "missing operand: package names"},
        {{"install", "app>=1"},
         "invalid package name 'app>=1': a name is made of letters, digits and @ . _ + -, after "
         "one optional 'repo/'"},
        {{"install", "core/"},
         "invalid package name 'core/': a name is made of letters, digits and @ . _ + -, after "
         "one optional 'repo/'"},
        {{"preflight-install", "/app"},
         "invalid package name '/app': a name is made of letters, digits and @ . _ + -, after "
         "one optional 'repo/'"},
        {{"remove", "core/app"},
         "invalid package name 'core/app': a name is made of letters, digits and @ . _ + -"},
        {{"remove", "a*"},
         "invalid package name 'a*': a name is made of letters, digits and "
         "@ . _ + -"},
        {{"downgrade", "hello"}, "missing operand: version"},
        {{"downgrade", "hello", ""}, "missing operand: version"},
        {{"downgrade", "../hello", "1-1"},
         "invalid package name '../hello': a name is made of letters, digits and @ . _ + -"},
    };
    const auto system = removal_system().build();
    const auto before = fixture::db_snapshot(system);
    for (const auto& [operands, message] : cases) {
        // The second operand is added to the trace when there is one; the first case consists of
        // the command alone.
        SCOPED_TRACE(operands.front() + " " + (operands.size() > 1 ? operands[1] : ""));
        const auto run = fixture::run_backend(system, operands);
        // Usage errors end with 2, failures of the work itself with 1, so a caller can tell a
        // wrong call from a refused change.
        EXPECT_EQ(run.exit_code, 2);
        // Even install and remove answer with a plain error object here, because the operands are
        // checked before the event stream is opened.
        EXPECT_EQ(text_of(fixture::parse_object(run.out).at("error")), message);
    }
    EXPECT_EQ(fixture::db_snapshot(system), before);
}

} // namespace
} // namespace larkspur
