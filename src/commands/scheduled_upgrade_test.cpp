// The unattended run end to end: real refreshes from file:// repositories into temporary roots,
// real transactions, the record read back from the log and through scheduled-runs, and pacman
// on the same root as the oracle.

#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"
#include "stream_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::complete_of;
using fixture::db_snapshot;
using fixture::pacman_out;
using fixture::stream_of;
using fixture::SyncDbState;
using fixture::text_of;

// Lies below the temporary root in a directory of its own, so a test can tell from that
// directory's absence that a run never tried to write a record.
fs::path log_path(const fixture::System& system)
{
    return system.root() / "var/log/larkspur-backend/scheduled-runs.jsonl";
}

// Builds the system with its scheduled-run log under its root (not yet created).
fixture::System build_with_log(const fixture::SystemBuilder& builder)
{
    auto system = builder.build();
    // The settings are read, given one changed key and written back whole, so everything else the
    // builder put there still applies.
    auto settings = fixture::parse_object(fixture::read_file(system.settings_file()));
    settings["scheduled_log"] = log_path(system).string();
    fixture::write_file(system.settings_file(), boost::json::serialize(settings));
    return system;
}

// The log's records, each checked to be one JSON object with the seven keys in their order.
std::vector<boost::json::object> records_of(const fixture::System& system)
{
    // Reads the file itself and not the output of scheduled-runs, so the tests check what was
    // really written.
    const std::string text = fixture::read_file(log_path(system));
    // A last line without its newline would be a record cut short, or one that the next append
    // would run into.
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    std::vector<boost::json::object> records;
    for (const auto& line : fixture::lines_of(text)) {
        boost::system::error_code error;
        // Parsing with an error code turns a broken line into a test failure that shows the line,
        // and the loop goes on to the others; the throwing overload would end the test at the
        // first one.
        auto value = boost::json::parse(line, error);
        if (error || !value.is_object()) {
            ADD_FAILURE() << "not a JSON object: " << line;
            continue;
        }
        // boost::json keeps the members of a parsed object in the order of the text, so comparing
        // the key lists also checks the order in which they were written.
        std::vector<std::string> keys;
        for (const auto& member : value.as_object())
            keys.emplace_back(member.key());
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"timestamp", "mode", "success", "packages_checked",
                                            "packages_upgraded", "error", "details"}))
            << line;
        // The offset from UTC must be a sign and four digits, as in "+0100"; a "Z" or "+01:00"
        // does not match.
        EXPECT_TRUE(std::regex_match(text_of(value.at("timestamp")),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})")))
            << line;
        records.push_back(value.as_object());
    }
    return records;
}

// The only record of the log.
boost::json::object only_record(const fixture::System& system)
{
    // With no record the empty object is returned, and a later at() throws, which fails the test
    // instead of reading past the end of an empty vector.
    const auto records = records_of(system);
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? boost::json::object{} : records.front();
}

// Keeps the lines in the order of the record. at() and as_array() throw when the key is missing or
// is no array, so a malformed record cannot pass as one without details.
std::vector<std::string> details_of(const boost::json::object& record)
{
    std::vector<std::string> out;
    for (const auto& line : record.at("details").as_array())
        out.push_back(text_of(line));
    return out;
}

// An upgrade with a new dependency pulled in, a package that stays, and the repository not yet
// downloaded, so that the refresh has work to do.
fixture::SystemBuilder upgradable_system()
{
    // The numbers the tests expect follow from here: hello and greeter have newer versions, so 2
    // updates are pending; greeter 1.1-1 also needs wordlist, so an upgrade installs 3 packages;
    // steady has the same version on both sides and must appear in neither count.
    fixture::SystemBuilder builder;
    builder.installed({.name = "hello", .version = "1.0-1", .contents = {{"usr/bin/hello", "1\n"}}})
        .installed({.name = "greeter", .version = "1.0-1"})
        .installed({.name = "steady", .version = "3.0-1"})
        .repo({.name = "core",
               .packages = {{.name = "hello",
                             .version = "2.0-1",
                             .contents = {{"usr/bin/hello", "2\n"}}},
                            {.name = "greeter", .version = "1.1-1", .depends = {"wordlist"}},
                            {.name = "wordlist", .version = "1-1"},
                            {.name = "steady", .version = "3.0-1"}},
               .state = SyncDbState::never_downloaded,
               .package_files = true});
    return builder;
}

// A check must find the updates in a repository the system has never downloaded, and still leave
// the system's own databases without a trace of having looked.
TEST(ScheduledUpgrade, CheckRecordsThePendingUpdatesAsPacmanListsThem)
{
    const auto builder = upgradable_system();
    const auto system = build_with_log(builder);
    // Taken before the run, to be compared after it.
    const auto before = db_snapshot(system);
    const auto run = fixture::run_backend(system, {"scheduled-upgrade", "check"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto lines = stream_of(run.out);
    EXPECT_EQ(complete_of(lines).at("success"), true);
    EXPECT_EQ(complete_of(lines).at("message"), "found 2 pending updates");
    // Checked against a private copy: the system's sync databases stay as they were.
    EXPECT_FALSE(fs::exists(system.sync_db_file("core")));
    EXPECT_EQ(db_snapshot(system), before);

    const auto record = only_record(system);
    EXPECT_EQ(record.at("mode"), "check");
    EXPECT_EQ(record.at("success"), true);
    EXPECT_EQ(record.at("packages_checked"), 2);
    EXPECT_EQ(record.at("packages_upgraded"), 0);
    EXPECT_TRUE(record.at("error").is_null());
    // pacman -Qu writes the same "NAME OLD -> NEW" lines, once its databases are refreshed.
    std::string details;
    // The details are joined into the shape of pacman's output, one line each, so the comparison
    // covers the order as well as the text.
    for (const auto& line : details_of(record))
        details += line + "\n";
    // A second system from the same builder: the refresh pacman needs would otherwise create the
    // very sync database whose absence was checked above.
    const auto oracle = builder.build();
    pacman_out(oracle, {"-Sy"});
    EXPECT_EQ(details, pacman_out(oracle, {"-Qu"}));
    // The old versions are all still there, and wordlist has not been pulled in.
    EXPECT_EQ(pacman_out(system, {"-Q"}), "greeter 1.0-1\nhello 1.0-1\nsteady 3.0-1\n");
    EXPECT_FALSE(fixture::lock_exists(system));
}

// The same upgrade is done by the backend on one root and by pacman on its twin, then the
// installed packages and their install reasons are compared.
TEST(ScheduledUpgrade, UpgradeUpgradesAsPacmanDoesAndRecordsThePackages)
{
    const auto builder = upgradable_system();
    const auto system = build_with_log(builder);
    // Built before either upgrade runs, so both start from the same state.
    const auto oracle = builder.build();
    const auto run = fixture::run_backend(system, {"scheduled-upgrade", "upgrade"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto lines = stream_of(run.out);
    EXPECT_EQ(complete_of(lines).at("message"),
              "system upgraded: 3 packages installed or upgraded");
    // The check of the prepared transaction against its preflight must not lead to a second
    // transaction.
    EXPECT_EQ(fixture::events_named(lines, "transaction_start").size(), 1u);

    EXPECT_EQ(fixture::run_pacman(oracle, {"-Syu", "--noconfirm"}).exit_code, 0);
    EXPECT_EQ(fixture::installed_with_reasons(system), fixture::installed_with_reasons(oracle));
    // The file's content shows that the package was really unpacked, not just entered in the
    // database.
    EXPECT_EQ(fixture::read_file(system.root() / "usr/bin/hello"), "2\n");

    const auto record = only_record(system);
    EXPECT_EQ(record.at("mode"), "upgrade");
    EXPECT_EQ(record.at("success"), true);
    // Two against three: packages_checked counts pending updates of installed packages, while
    // packages_upgraded also counts wordlist, which is new.
    EXPECT_EQ(record.at("packages_checked"), 2);
    EXPECT_EQ(record.at("packages_upgraded"), 3);
    EXPECT_TRUE(record.at("error").is_null());
    auto details = details_of(record);
    // Sorted because the order within the transaction is not what this test is about.
    std::ranges::sort(details);
    EXPECT_EQ(details, (std::vector<std::string>{"greeter 1.0-1 -> 1.1-1", "hello 1.0-1 -> 2.0-1",
                                                 "wordlist 1-1 (new)"}));

    // Nothing left: a second run records a success with nothing done.
    const auto again = fixture::run_backend(system, {"scheduled-upgrade", "upgrade"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(complete_of(stream_of(again.out)).at("message"), "there is nothing to do");
    const auto records = records_of(system);
    // ASSERT rather than EXPECT, because records[1] is read next. The log is appended to, so index
    // 1 is the second run.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].at("packages_checked"), 0);
    EXPECT_EQ(records[1].at("packages_upgraded"), 0);
    EXPECT_TRUE(records[1].at("details").as_array().empty());
}

// One situation that an unattended run must refuse, with what the stream and the record have to
// say about it.
struct HeldBackCase {
    std::string name;
    // Installed beside the package "plain", which the test adds to every case.
    std::vector<fixture::PackageSpec> installed;
    // The content of the repository "core", again without "plain".
    std::vector<fixture::PackageSpec> offered;
    // Expected word for word both in the closing line and in the record's error.
    std::string error;
    // Must equal the record's details exactly and in order; in the stream it is enough that each
    // line is among the warnings.
    std::vector<std::string> details;
};

// Whatever the preflight finds that an unattended run cannot decide holds the whole upgrade
// back: the plain update beside it stays as it is too.
TEST(ScheduledUpgrade, APreflightProblemHoldsTheWholeUpgradeBack)
{
    // Each case sets off one kind of finding. The last gives two details but only one part in its
    // error: the unresolved dependency has a line of its own in hold_back_reasons and no count in
    // hold_back_error. There, lib 2-1 no longer meets the "lib=1" that the installed app asks for,
    // and no newer app is offered.
    const HeldBackCase cases[] = {
        {"conflict",
         {{.name = "alpha", .version = "1-1"}, {.name = "blocker", .version = "1-1"}},
         {{.name = "alpha", .version = "2-1", .conflicts = {"blocker"}},
          {.name = "blocker", .version = "1-1"}},
         "upgrade held back: 1 conflict",
         {"conflict: alpha conflicts with blocker, which would be removed"}},
        {"unresolvable dependency",
         {{.name = "broken", .version = "1-1"}},
         {{.name = "broken", .version = "2-1", .depends = {"nowhere>=1"}}},
         "upgrade held back: 1 skipped package",
         {"skipped package: broken (its dependencies cannot be satisfied)"}},
        {"replacement",
         {{.name = "oldname", .version = "1-1"}},
         {{.name = "newname", .version = "1-1", .replaces = {"oldname"}}},
         "upgrade held back: 1 replacement",
         {"replacement: newname would replace oldname"}},
        {"provider choice",
         {{.name = "user", .version = "1-1"}},
         {{.name = "user", .version = "2-1", .depends = {"virtual>=1"}},
          {.name = "prov-a", .version = "1-1", .provides = {"virtual=1"}},
          {.name = "prov-b", .version = "1-1", .provides = {"virtual=1"}}},
         "upgrade held back: 1 provider choice",
         {"provider choice: virtual>=1 is provided by prov-a, prov-b"}},
        {"broken dependency",
         {{.name = "app", .version = "1-1", .depends = {"lib=1"}},
          {.name = "lib", .version = "1-1"}},
         {{.name = "lib", .version = "2-1"}},
         "upgrade held back: preparing the transaction: could not satisfy dependencies",
         {"preparation error: could not satisfy dependencies",
          "unable to satisfy dependency 'lib=1' required by app"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::SystemBuilder builder;
        builder.installed({.name = "plain", .version = "1-1"});
        for (const auto& package : c.installed)
            builder.installed(package);
        // A copy, because the cases are const and the repository also needs the newer "plain".
        auto offered = c.offered;
        offered.push_back({.name = "plain", .version = "2-1"});
        builder.repo({.name = "core", .packages = offered, .package_files = true});
        const auto system = build_with_log(builder);
        // Both the package list and the database snapshot are taken before the run, so the
        // comparisons at the end show that nothing was installed, "plain" included.
        const auto installed = pacman_out(system, {"-Q"});
        const auto before = db_snapshot(system);

        const auto run = fixture::run_backend(system, {"scheduled-upgrade", "upgrade"});
        EXPECT_EQ(run.exit_code, 1);
        const auto lines = stream_of(run.out);
        const auto complete = complete_of(lines);
        EXPECT_EQ(complete.at("success"), false);
        EXPECT_EQ(text_of(complete.at("message")), c.error);
        // The refusal comes from the preflight, so no transaction may even begin.
        EXPECT_TRUE(fixture::events_named(lines, "transaction_start").empty());
        const auto warnings = fixture::log_messages(lines);
        for (const auto& detail : c.details)
            EXPECT_NE(std::ranges::find(warnings, detail), warnings.end()) << detail;

        const auto record = only_record(system);
        EXPECT_EQ(record.at("success"), false);
        EXPECT_EQ(text_of(record.at("error")), c.error);
        EXPECT_EQ(record.at("packages_upgraded"), 0);
        // Only a lower bound: "plain" is always pending, and how many more are depends on the
        // case. It also shows that a held-back run keeps the count it took before the preflight.
        EXPECT_GE(record.at("packages_checked").as_int64(), 1);
        EXPECT_EQ(details_of(record), c.details);
        EXPECT_EQ(pacman_out(system, {"-Q"}), installed);
        EXPECT_EQ(db_snapshot(system), before);
    }
}

// A refresh that fails, from a repository gone missing or (for an upgrade) a lock another run
// holds, fails the run, and the record says why. The check takes no lock of the system's.
TEST(ScheduledUpgrade, AFailedRefreshIsRecordedInEitherMode)
{
    // Four combinations, of which one succeeds: the check while the lock is held, since it works
    // on its own copy of the databases.
    for (const std::string mode : {"check", "upgrade"}) {
        for (const bool locked : {false, true}) {
            SCOPED_TRACE(mode + (locked ? ", locked" : ", repository missing"));
            fixture::SystemBuilder builder;
            builder.installed({.name = "hello", .version = "1.0-1"});
            if (locked)
                builder.repo({.name = "core",
                              .packages = {{.name = "hello", .version = "2.0-1"}},
                              .package_files = true});
            else
                builder.repo({.name = "gone",
                              .state = SyncDbState::never_downloaded,
                              .servers = {"file:///nonexistent/larkspur/gone"}});
            const auto system = build_with_log(builder);
            const fs::path lock = system.db_path() / "db.lck";
            // An empty file in the lock's place is enough to stand for another run, as libalpm
            // creates its lock exclusively and fails when the file is there.
            if (locked)
                fixture::write_file(lock, "");
            const auto run = fixture::run_backend(system, {"scheduled-upgrade", mode});
            if (locked && mode == "check") {
                EXPECT_EQ(run.exit_code, 0) << run.err;
                EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")),
                          "found 1 pending update");
                EXPECT_EQ(only_record(system).at("success"), true);
                // The run must not tidy away a lock it did not take.
                EXPECT_TRUE(fs::exists(lock));
                continue;
            }
            EXPECT_EQ(run.exit_code, 1);
            const auto message = text_of(complete_of(stream_of(run.out)).at("message"));
            // The prefix names the step that failed and is the same for a missing repository and a
            // held lock; only the lock case also has to name the lock file.
            EXPECT_TRUE(message.starts_with("refreshing the sync databases: ")) << message;
            if (locked) {
                EXPECT_NE(message.find("unable to lock database: " + lock.string()),
                          std::string::npos)
                    << message;
            }
            const auto record = only_record(system);
            EXPECT_EQ(text_of(record.at("mode")), mode);
            EXPECT_EQ(record.at("success"), false);
            EXPECT_EQ(text_of(record.at("error")), message);
            // The refresh failed before any updates were counted, so the record keeps its default.
            EXPECT_EQ(record.at("packages_checked"), 0);
            EXPECT_EQ(pacman_out(system, {"-Q"}), "hello 1.0-1\n");
            // Another run's lock stays; none of ours is left.
            EXPECT_EQ(fs::exists(lock), locked);
        }
    }
}

// Runs that meet the lock are failures naming it; every run leaves its one whole line, and
// scheduled-runs reports exactly those lines, newest first.
TEST(ScheduledUpgrade, ConcurrentRunsAllRecordTheirOutcome)
{
    // Ten checks at once on one system test two things: that appends from parallel runs do not mix
    // or lose lines, and that each run's closing line agrees with its record.
    const auto system = build_with_log(upgradable_system());
    const std::string lock = (system.db_path() / "db.lck").string();
    constexpr int k_runs = 10;
    // Sized before the threads start: each writes only its own element and the vector never
    // reallocates under them.
    std::vector<fixture::RunResult> results(k_runs);
    {
        // The jthreads join when this block ends, so all the results are complete before they are
        // read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < k_runs; ++i)
            threads.emplace_back([&, i] {
                results[i] = fixture::run_backend(system, {"scheduled-upgrade", "check"});
            });
    }
    // How many runs fail depends on timing and may be zero. The test fixes no number and only asks
    // that the log show as many failures as the streams did.
    std::size_t failures = 0;
    for (const auto& result : results) {
        const auto complete = complete_of(stream_of(result.out));
        EXPECT_EQ(result.exit_code, complete.at("success") == true ? 0 : 1);
        if (complete.at("success") == false) {
            ++failures;
            EXPECT_NE(text_of(complete.at("message")).find("unable to lock database: " + lock),
                      std::string::npos)
                << complete.at("message");
        }
    }
    const auto records = records_of(system);
    // Stops the test here if a record is lost or doubled, since the checks below compare run by
    // run.
    ASSERT_EQ(records.size(), std::size_t{k_runs});
    EXPECT_EQ(
        std::ranges::count_if(records, [](const auto& r) { return r.at("success") == false; }),
        static_cast<std::ptrdiff_t>(failures));
    // A failed run must name the lock in its record as well; a successful one must have seen both
    // updates, however many others ran beside it.
    for (const auto& record : records)
        if (record.at("success") == false)
            EXPECT_NE(text_of(record.at("error")).find(lock), std::string::npos);
        else
            EXPECT_EQ(record.at("packages_checked"), 2);
    EXPECT_FALSE(fixture::lock_exists(system));

    const auto shown = fixture::run_backend(system, {"scheduled-runs"});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    const auto document = fixture::parse_object(shown.out);
    EXPECT_EQ(document.at("total"), k_runs);
    EXPECT_TRUE(document.at("warnings").as_array().empty());
    const auto& runs = document.at("runs").as_array();
    ASSERT_EQ(runs.size(), std::size_t{k_runs});
    // The log is oldest first and the answer newest first, so with ten runs entry 0 must equal
    // records[9] and entry 9 records[0]. Ten also stays below the default limit of 50, so one page
    // holds them all.
    for (std::size_t i = 0; i < runs.size(); ++i)
        EXPECT_EQ(runs[i].as_object(), records[records.size() - 1 - i]);
}

TEST(ScheduledUpgrade, ASignalDuringTheCommitStillLeavesItsRecord)
{
    if (!fixture::can_run_scriptlets())
        GTEST_SKIP() << "libalpm runs scriptlets and hooks chrooted: only root can";
    // aslow's script prints a line and then sleeps for a second, which leaves time for the signal
    // to arrive while the commit is under way and bnext is still part of the same transaction.
    fixture::SystemBuilder builder;
    builder.installed({.name = "aslow", .version = "1-1"})
        .installed({.name = "bnext", .version = "1-1"})
        .repo({.name = "core",
               .packages = {{.name = "aslow",
                             .version = "2-1",
                             .install_script = "post_upgrade() {\n"
                                               "    echo 'aslow: waiting'\n"
                                               "    sleep 1\n"
                                               "}\n"},
                            {.name = "bnext", .version = "2-1"}},
               .package_files = true});
    const auto system = build_with_log(builder);
    // The signal is tied to the script's own output and not to a delay, so it cannot arrive before
    // the commit has reached the script.
    const auto [run, sent] = fixture::run_backend_signalled_at(
        system, {"scheduled-upgrade", "upgrade"}, "aslow: waiting", SIGTERM);
    // If the text never appeared, no signal was sent and the checks below would say nothing about
    // interruption.
    ASSERT_TRUE(sent);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const auto message = text_of(complete_of(stream_of(run.out)).at("message"));
    EXPECT_EQ(message, "committing the transaction: interrupted by SIGTERM");
    const auto record = only_record(system);
    EXPECT_EQ(record.at("success"), false);
    EXPECT_EQ(text_of(record.at("error")), message);
    // The updates were counted before the commit. The number upgraded is filled in only by a
    // commit that succeeds, so it stays 0 here.
    EXPECT_EQ(record.at("packages_checked"), 2);
    EXPECT_EQ(record.at("packages_upgraded"), 0);
    EXPECT_FALSE(fixture::lock_exists(system));
}

// Bad operands change nothing: no refresh, no record, not even the log's directory.
TEST(ScheduledUpgrade, AModeOtherThanCheckOrUpgradeIsAUsageError)
{
    const auto system = build_with_log(upgradable_system());
    // A missing operand and an empty one are told apart: the first has its own message, the second
    // is an unknown mode like any other. The match is also case-sensitive and does not accept a
    // longer word that begins with a mode.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"scheduled-upgrade"}, "missing operand: mode"},
        {{"scheduled-upgrade", ""},
         "unknown mode '' (expected \"check\", \"upgrade\" or \"download\")"},
        {{"scheduled-upgrade", "CHECK"},
         "unknown mode 'CHECK' (expected \"check\", \"upgrade\" or \"download\")"},
        {{"scheduled-upgrade", "upgrade-all"},
         "unknown mode 'upgrade-all' (expected \"check\", \"upgrade\" or \"download\")"},
    };
    for (const auto& [operands, error] : cases) {
        SCOPED_TRACE(error);
        const auto run = fixture::run_backend(system, operands);
        // Usage errors exit with 2, where a run that started and failed exits with 1.
        EXPECT_EQ(run.exit_code, 2);
        // The output is a single JSON document with an "error" key and not an event stream,
        // because no run was started.
        EXPECT_EQ(text_of(fixture::parse_object(run.out).at("error")), error);
        EXPECT_FALSE(fs::exists(log_path(system).parent_path()));
        EXPECT_FALSE(fs::exists(system.sync_db_file("core")));
    }
}

// A log that cannot be written fails the run, which says what it did besides.
TEST(ScheduledUpgrade, ALogThatCannotBeWrittenFailsTheRun)
{
    const auto system = build_with_log(upgradable_system());
    // A directory in the log's place cannot be opened for appending, not even by root, whom file
    // permissions would not stop.
    fs::create_directories(log_path(system));
    const auto run = fixture::run_backend(system, {"scheduled-upgrade", "check"});
    EXPECT_EQ(run.exit_code, 1);
    // The check itself succeeded, so the append error stands alone at the start of the message and
    // is not attached to an earlier one.
    const auto message = text_of(complete_of(stream_of(run.out)).at("message"));
    EXPECT_TRUE(
        message.starts_with("appending to the scheduled-run log " + log_path(system).string()))
        << message;
    // Failing this late must not leave a lock behind either.
    EXPECT_FALSE(fixture::lock_exists(system));
}

} // namespace
} // namespace larkspur
