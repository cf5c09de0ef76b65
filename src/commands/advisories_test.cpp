// The security advisories: the tracker reader on replies written for the tests, and the
// advisories command run as the real program against a real HTTP server on 127.0.0.1 serving a
// tracker array, with its cached copy in a directory of each test's own. States are held to
// pacman's own `vercmp` on every pair of versions they rest on.

#include "advisories.hpp"

#include "core/json_write.hpp"
#include "domain/security_tracker.hpp"
#include "files.hpp"
#include "fixture.hpp"
#include "http_server.hpp"
#include "json_check.hpp"
#include "temp_dir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

// Escapes the text as a JSON string, surrounding quotes included. The tests use it both to build
// input and to build the exact output they expect.
std::string quoted(const std::string& text)
{
    return boost::json::serialize(boost::json::string(text));
}

// The defaults describe an open group of high severity, so that a case names just the fields it is
// about. An empty `fixed` is written as null, meaning that no fix is known. The name needs a
// prefix of four characters such as "AVG-", because group_json cuts that many off.
struct Group {
    std::string name;
    std::vector<std::string> packages;
    std::string status = "Vulnerable";
    std::string severity = "High";
    std::string affected;
    std::optional<std::string> fixed;
    std::string type = "arbitrary code execution";
};

// A group as the tracker writes it: pretty-printed, every key in the tracker's order.
std::string group_json(const Group& group)
{
    // Joins the quoted names with ", "; the empty string on the first pass keeps a comma from
    // leading the list.
    std::string packages;
    for (const auto& name : group.packages)
        packages += (packages.empty() ? "" : ", ") + quoted(name);
    // The spacing matters as much as the keys: StrictReading and the large-array test find and
    // replace pieces of this text literally, line breaks and indentation included. The issue
    // number comes from the name, so "AVG-11" yields "CVE-2024-11".
    return "  {\n    \"name\": " + quoted(group.name) + ",\n    \"packages\": [" + packages +
           "],\n    \"status\": " + quoted(group.status) +
           ",\n    \"severity\": " + quoted(group.severity) +
           ",\n    \"type\": " + quoted(group.type) +
           ",\n    \"affected\": " + quoted(group.affected) +
           ",\n    \"fixed\": " + (group.fixed ? quoted(*group.fixed) : "null") +
           ",\n    \"ticket\": null,\n    \"issues\": [\"CVE-2024-" + group.name.substr(4) +
           "\"],\n    \"advisories\": []\n  }";
}

// Joins elements that are already serialised and does not check them, which lets a test put in
// something that is not a group. Between two groups the text reads "},\n", the mark by which the
// large-array test finds a boundary.
std::string tracker(const std::vector<std::string>& groups)
{
    std::string out = "[\n";
    for (std::size_t i = 0; i < groups.size(); ++i)
        out += groups[i] + (i + 1 < groups.size() ? ",\n" : "\n");
    return out + "]\n";
}

TEST(ParseSecurityTracker, StrictReading)
{
    const std::string good = group_json({.name = "AVG-1", .packages = {"a"}, .affected = "1-1"});
    // Changes the first occurrence of `from` in the good group. If it does not occur, the
    // expectation fails and replace throws on npos, so a case cannot pass by testing an unchanged
    // document.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // `groups` counts the groups that are kept. The warnings must match in full and in order, and
    // they number groups from 1 by their place in the array, not by name.
    struct Case {
        std::string name;
        std::string document;
        std::size_t groups;
        std::vector<std::string> warnings;
    };
    // Each faulty group costs itself and one warning, while its neighbours are kept. In the case
    // of the wrong "fixed" type the good group comes first, so the warning speaks of group 2
    // though both are named AVG-1. The name is quoted where it could be read; a numeric name or an
    // element that is no object leaves the position alone. Removing "ticket" takes its leading
    // comma along, which keeps the text valid JSON.
    const std::vector<Case> cases = {
        {"an empty array", "[]", 0, {}},
        {"a whole group", tracker({good}), 1, {}},
        {"a key missing",
         tracker({with(",\n    \"ticket\": null", ""), good}),
         1,
         {"security tracker group 1 ('AVG-1') left out: key 'ticket' is missing"}},
        {"fixed of the wrong type",
         tracker({good, with("\"fixed\": null", "\"fixed\": 2")}),
         1,
         {"security tracker group 2 ('AVG-1') left out: key 'fixed': expected a string or null"}},
        {"a package that is no string",
         tracker({with("[\"a\"]", "[\"a\", 5]")}),
         0,
         {"security tracker group 1 ('AVG-1') left out: key 'packages': expected a list of "
          "strings"}},
        {"a name that is no string",
         tracker({with("\"AVG-1\"", "7")}),
         0,
         {"security tracker group 1 left out: key 'name': expected a string"}},
        {"not an object",
         tracker({"\"AVG-2\"", good}),
         1,
         {"security tracker group 1 left out: expected a JSON object"}},
        {"an unknown status",
         tracker({with("\"Vulnerable\"", "\"Maybe\"")}),
         0,
         {"security tracker group 1 ('AVG-1') left out: unknown status 'Maybe'"}},
        {"an unknown severity",
         tracker({with("\"High\"", "\"high\"")}),
         0,
         {"security tracker group 1 ('AVG-1') left out: unknown severity 'high'"}},
        {"an empty affected version",
         tracker({with("\"affected\": \"1-1\"", "\"affected\": \"\"")}),
         0,
         {"security tracker group 1 ('AVG-1') left out: key 'affected': an empty version"}},
        {"keys of its own are passed over",
         tracker({with("\"ticket\"", "\"extra\": {}, \"ticket\"")}),
         1,
         {}},
    };
    // The documents are all valid arrays, so parsing has to succeed whatever a group contains;
    // faults show up in the counts and warnings.
    for (const auto& c : cases) {
        auto parsed = parse_security_tracker(c.document);
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
        EXPECT_EQ(parsed->groups.size(), c.groups) << c.name;
        EXPECT_EQ(parsed->warnings, c.warnings) << c.name;
    }
    // Looks inside a kept group, which the counts above do not: the issue derived from AVG-1
    // arrives, and a JSON null becomes an empty optional.
    auto one = parse_security_tracker(tracker({good}));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->groups[0].issues, std::vector<std::string>{"CVE-2024-1"});
    EXPECT_FALSE(one->groups[0].fixed);
}

TEST(ParseSecurityTracker, ReplyThatIsNotTheArray)
{
    // In contrast to a faulty group, a faulty document fails the whole parse. An empty reply and a
    // truncated one share a message, because in both the parser runs out of input, whereas the
    // HTML page is already wrong at its first character.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"groups":[]})", "expected a JSON array"},
        {"<html>busy</html>", "invalid JSON: syntax error"},
        {"[{\"name\": \"AVG-1\"", "invalid JSON: incomplete JSON"},
        {"", "invalid JSON: incomplete JSON"},
    };
    for (const auto& [document, message] : cases) {
        auto parsed = parse_security_tracker(document);
        ASSERT_FALSE(parsed) << document;
        EXPECT_EQ(parsed.error().message, message) << document;
    }
}

// An array of Arch's size is read in parts at once: it must read as each of its groups does
// alone, and fail as one parse of the whole fails.
TEST(ParseSecurityTracker, ALargeArrayReadsAsItsGroupsDoAlone)
{
    // With `traps`, text that looks like the place between two groups, within a string and
    // within a group.
    const auto groups_of = [](bool traps) {
        // The numbers 3, 7, 11 and 97 are prime, so the variations also fall together: group 21
        // has a fix and the first trap, and group 77 has both traps.
        std::vector<std::string> groups;
        for (int i = 1; i <= 3000; ++i) {
            std::string group = group_json(
                {.name = "AVG-" + std::to_string(i),
                 .packages = {"p" + std::to_string(i % 50)},
                 .affected = "1-1",
                 .fixed = i % 3 == 0 ? std::optional<std::string>("2-1") : std::nullopt});
            // Turns the type into "x},  {y code execution", which puts a closing brace, a comma
            // and an opening brace inside a string, where they separate nothing.
            if (traps && i % 7 == 0)
                group.replace(group.find("arbitrary"), 9, "x},  {y");
            // The 8 characters replaced are "ticket" with its quotes. The key put before it is
            // unknown to the reader and holds an array whose "},\n  {" is character for character
            // what stands between two real groups, but one nesting level further in.
            if (traps && i % 11 == 0)
                group.replace(group.find("\"ticket\""), 8,
                              "\"extra\": [{\"a\": 1},\n  {\"b\": 2}], \"ticket\"");
            // Takes a required key away from each 97th group, so that warnings arise all along the
            // array and their position numbers are tested too.
            if (i % 97 == 0) {
                const std::string affected = ",\n    \"affected\": \"1-1\"";
                group.erase(group.find(affected), affected.size());
            }
            groups.push_back(std::move(group));
        }
        return groups;
    };
    for (const bool traps : {false, true}) {
        SCOPED_TRACE(traps ? "with traps" : "plain");
        const std::vector<std::string> groups = groups_of(traps);
        const std::string whole = tracker(groups);
        // Guards the premise of the test: should group_json become much shorter, this fails
        // instead of letting a small array stand in for a large one.
        ASSERT_GT(whole.size(), std::size_t{512} * 1024);
        TrackerGroups expected;
        // Builds the expected result from 3000 separate parses. A group parsed alone is reported
        // as group 1, so its warning is renumbered: at i = 96 the text " 1 " becomes " 97 ", the
        // place AVG-97 has in the whole array.
        for (std::size_t i = 0; i < groups.size(); ++i) {
            auto alone = parse_security_tracker(tracker({groups[i]}));
            ASSERT_TRUE(alone) << i;
            for (auto& group : alone->groups)
                expected.groups.push_back(std::move(group));
            for (auto warning : alone->warnings)
                expected.warnings.push_back(
                    warning.replace(warning.find(" 1 "), 3, " " + std::to_string(i + 1) + " "));
        }
        auto parsed = parse_security_tracker(whole);
        ASSERT_TRUE(parsed) << parsed.error().message;
        // 97 goes into 3000 thirty times (97 * 30 = 2910), so 30 groups are left out and 2970
        // remain.
        EXPECT_EQ(parsed->groups.size(), 3000u - 3000u / 97u);
        // Comparing the serialised lists covers order as well as content, so parts put together in
        // the wrong sequence would show here.
        EXPECT_EQ(json::to_json(parsed->groups), json::to_json(expected.groups));
        EXPECT_EQ(parsed->warnings, expected.warnings);
    }

    // Faults where the parts are cut (near each quarter) and at the end: the error of one parse
    // of the whole.
    const std::string whole = tracker(groups_of(false));
    struct Case {
        std::string name;
        std::string document;
    };
    // The object around the array is valid JSON and fails for its type alone. The comma case cuts
    // the text just after the last group's brace and closes the array again behind a comma.
    std::vector<Case> cases = {
        {"more after the array", whole + "x"},
        {"a comma before the end", whole.substr(0, whole.rfind('}') + 1) + ",\n]\n"},
        {"an object holding the array", "{\"groups\": " + whole + "}"},
        {"cut short", whole.substr(0, whole.size() / 3)},
    };
    for (const std::size_t quarter : {1, 2, 3}) {
        // Finds the first group that ends at or after the quarter mark. `at` is its closing brace
        // and at + 1 the comma behind it, and the four edits below are placed relative to these
        // two characters.
        const std::size_t at = whole.find("},\n", whole.size() / 4 * quarter);
        ASSERT_NE(at, std::string::npos);
        const std::string where = " near " + std::to_string(quarter) + "/4";
        cases.push_back({"two commas" + where, std::string(whole).insert(at + 1, ",")});
        cases.push_back({"no comma" + where, std::string(whole).erase(at + 1, 1)});
        cases.push_back({"a string left open" + where, std::string(whole).insert(at - 1, "\"")});
        cases.push_back({"a group left open" + where, std::string(whole).erase(at, 1)});
    }
    // The expected message is not written by hand: one boost::json parse of the same text supplies
    // it, so the reader has to report what a single parse would, wherever the fault lies.
    for (const auto& c : cases) {
        boost::system::error_code error;
        const auto oracle = boost::json::parse(c.document, error);
        const std::string message = error ? "invalid JSON: " + error.message()
                                          : (oracle.is_array() ? "" : "expected a JSON array");
        // An empty message would mean that the document is a valid array after all and that the
        // case tests nothing.
        ASSERT_FALSE(message.empty()) << c.name;
        auto failed = parse_security_tracker(c.document);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error().message, message) << c.name;
    }
}

// The sign of the result gives the order: negative when `a` is older than `b`, 0 when they are
// equal, positive when `a` is newer. For example 3.0.1-1 against 3.0.2-1 is negative. Output that
// is not a number makes stoi throw, which fails the test.
int vercmp_program(const std::string& a, const std::string& b)
{
    const auto run = fixture::run_process({"vercmp", a, b});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return std::stoi(run.out);
}

// A system and a tracker server for it, the cached copy in a directory of the test's own.
struct Tracked {
    // The order of the members matters, since `url` is initialised by calling the server declared
    // above it. The server is optional so that a test can stop it with reset; `url` keeps the
    // address, and later runs then meet a tracker that is gone.
    std::optional<fixture::HttpServer> server{std::in_place};
    std::string url = server->url("/all.json");
    fixture::TempDir cache{"larkspur-advisories-cache"};
    std::optional<fixture::System> system;

    // `system` must have been filled before this is called. Successive runs on one object share
    // the cache directory, so the second finds the copy left by the first, which the tests of
    // conditional requests and of the offline case depend on.
    fixture::RunResult run(const std::vector<std::string>& operands = {"advisories"}) const
    {
        std::vector<std::string> argv{LARKSPUR_BACKEND_PATH};
        argv.insert(argv.end(), operands.begin(), operands.end());
        return fixture::run_process(
            argv,
            {{"LARKSPUR_CONFIG", system->settings_file().string()},
             {"LARKSPUR_CACHE_DIR", cache.path().string()},
             {"LSAN_OPTIONS", "suppressions=" LARKSPUR_LSAN_SUPPRESSIONS ":print_suppressions=0"}});
    }
    // Derived from the cache directory and the URL by tracker_cache_file, so the tests hold no
    // file name of their own. A different URL would lead to a different question, which is why
    // `url` stays fixed.
    fs::path cache_file() const { return tracker_cache_file(cache.path(), url); }
};

// Has to be applied before build(), since the settings are part of what is built.
fixture::SystemBuilder with_tracker(fixture::SystemBuilder builder, const std::string& url)
{
    return builder.setting("security_tracker_url", quoted(url))
        .setting("http_timeout_seconds", "10");
}

// The installed versions, the repositories' offers and the groups of every state the tracker
// can give, each reached the way it is meant to be.
struct StatesCase {
    Tracked tracked;

    // Prepares system and server completely, so a test can call run() at once. Since each
    // StatesCase has its own server and cache directory, what one test does to them cannot reach
    // another.
    StatesCase()
    {
        tracked.system.emplace(
            with_tracker(
                fixture::SystemBuilder()
                    .installed({.name = "openssl", .version = "3.0.1-1"})
                    .installed({.name = "grub", .version = "2:2.06-6"})
                    .installed({.name = "libfoo", .version = "1.0-1"})
                    .installed({.name = "python-bar", .version = "1.0-1", .base = "bar"})
                    // A split package the repositories no longer have: the tracker's list
                    // lost it with them.
                    .installed({.name = "python2-bar", .version = "1.0-1", .base = "bar"})
                    .installed({.name = "zlib", .version = "1:1.2-1"})
                    .installed({.name = "custom-tool", .version = "1.0-1"})
                    .installed({.name = "quiet", .version = "1.0-1"})
                    .installed({.name = "aardvark", .version = "0.9-1"})
                    .repo({.name = "core",
                           .packages = {{.name = "openssl", .version = "3.0.2-1"},
                                        {.name = "grub", .version = "2:2.06-6"},
                                        {.name = "zlib", .version = "1:1.2-1"},
                                        {.name = "quiet", .version = "1.0-1"}}})
                    .repo({.name = "extra",
                           .packages = {{.name = "libfoo", .version = "1.0-1"},
                                        {.name = "python-bar", .version = "1.5-1", .base = "bar"},
                                        {.name = "aardvark", .version = "1.0-1"}}}),
                tracked.url)
                .build());
        // A repository that has the fix but that pacman.conf does not name.
        fixture::write_sync_database(
            tracked.system->db_path() / "sync/testing.db",
            {.name = "testing", .packages = {{.name = "zlib", .version = "1:1.3-1"}}});
        // Installed openssl 3.0.1-1 meets three groups: AVG-10 is fixed in 3.0.2-1, which core
        // offers; AVG-11 has no fix; AVG-12 was fixed in 3.0.0-1 and must not appear. AVG-70 is
        // dropped for its status. AVG-40 names python-bar alone, yet has to reach python2-bar
        // through their common base. AVG-90 is written by hand because group_json cannot leave
        // keys out.
        const std::vector<std::string> groups = {
            group_json({.name = "AVG-10",
                        .packages = {"openssl"},
                        .severity = "Medium",
                        .affected = "3.0.0-1",
                        .fixed = "3.0.2-1"}),
            group_json({.name = "AVG-11",
                        .packages = {"openssl"},
                        .severity = "Critical",
                        .affected = "3.0.2-1"}),
            group_json({.name = "AVG-12",
                        .packages = {"openssl"},
                        .affected = "2.9-1",
                        .fixed = "3.0.0-1"}),
            group_json({.name = "AVG-20",
                        .packages = {"grub"},
                        .severity = "Low",
                        .affected = "2:2.06-5"}),
            group_json({.name = "AVG-21",
                        .packages = {"grub"},
                        .severity = "Low",
                        .affected = "1:3.0-1",
                        .fixed = "1:3.1-1"}),
            group_json({.name = "AVG-30", .packages = {"libfoo"}, .affected = "1.0-1"}),
            group_json({.name = "AVG-40",
                        .packages = {"python-bar"},
                        .severity = "Critical",
                        .affected = "1.0-1",
                        .fixed = "1.5-1"}),
            group_json({.name = "AVG-50",
                        .packages = {"zlib"},
                        .severity = "Unknown",
                        .affected = "1:1.2-1",
                        .fixed = "1:1.3-1"}),
            group_json({.name = "AVG-60", .packages = {"custom-tool"}, .affected = "0.5-1"}),
            group_json({.name = "AVG-61", .packages = {"custom-tool"}, .affected = "0.6-1"}),
            group_json({.name = "AVG-70",
                        .packages = {"quiet"},
                        .status = "Not affected",
                        .affected = "1.0-1"}),
            group_json({.name = "AVG-80",
                        .packages = {"aardvark"},
                        .severity = "Medium",
                        .affected = "0.9-1",
                        .fixed = "1.0-1"}),
            R"(  {"name": "AVG-90", "packages": ["libfoo"], "status": "Vulnerable"})",
        };
        // The quotes belong to the ETag's value, and a later run has to send them back unchanged
        // in If-None-Match.
        tracked.server->serve("/all.json", {.body = tracker(groups), .etag = "\"v1\""});
    }
};

TEST(Advisories, EveryStateAsVercmpOrdersTheVersions)
{
    StatesCase states;
    const auto run = states.tracked.run();
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Warnings belong in the document, so stderr stays empty even though this run produces two of
    // them.
    EXPECT_EQ(run.err, "");
    const auto document = fixture::parse_object(run.out);

    struct Expected {
        std::string package, group, state;
    };
    // The order of the rows is tested too: by severity from Critical through High, Medium and Low
    // to Unknown, then by package name, which puts aardvark before openssl within Medium. One
    // group may give several rows, as AVG-40 does for the two packages built from bar.
    const std::vector<Expected> expected = {
        {"openssl", "AVG-11", "no_fix_known"},
        {"python-bar", "AVG-40", "update_available"},
        {"python2-bar", "AVG-40", "fix_not_in_repos"},
        {"libfoo", "AVG-30", "no_fix_known"},
        {"aardvark", "AVG-80", "update_available"},
        {"openssl", "AVG-10", "update_available"},
        {"grub", "AVG-20", "likely_stale"},
        {"zlib", "AVG-50", "fix_not_in_repos"},
    };
    const auto& advisories = document.at("advisories").as_array();
    ASSERT_EQ(advisories.size(), expected.size()) << run.out;
    // What the repositories offer, for vercmp's account of update_available.
    const std::map<std::string, std::string> offered = {
        {"openssl", "3.0.2-1"}, {"grub", "2:2.06-6"},    {"zlib", "1:1.2-1"},
        {"libfoo", "1.0-1"},    {"python-bar", "1.5-1"}, {"aardvark", "1.0-1"}};
    // The advisories in the answer do not carry the affected version, so it is repeated here for
    // groups without a fix. A new row of that kind needs an entry, or at() throws.
    const std::map<std::string, std::string> affected_of = {
        {"AVG-11", "3.0.2-1"}, {"AVG-20", "2:2.06-5"}, {"AVG-30", "1.0-1"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& advisory = advisories[i].as_object();
        const std::string package(advisory.at("package").as_string());
        const std::string installed(advisory.at("installed_version").as_string());
        EXPECT_EQ(package, expected[i].package) << i;
        EXPECT_EQ(advisory.at("group").as_string(), expected[i].group) << i;
        const std::string state(advisory.at("state").as_string());
        EXPECT_EQ(state, expected[i].state) << package << " " << expected[i].group;

        // The same state from pacman's version order.
        std::string reference;
        // Without a fix, the affected version decides. Installed grub 2:2.06-6 is newer than the
        // affected 2:2.06-5, so the group is likely stale; libfoo is at exactly the affected
        // 1.0-1, and openssl 3.0.1-1 is older than 3.0.2-1, so both have no known fix.
        if (advisory.at("fixed").is_null()) {
            const std::string& affected = affected_of.at(expected[i].group);
            reference = vercmp_program(installed, affected) > 0 ? "likely_stale" : "no_fix_known";
        } else {
            // With a fix, the installed version must be older than it, or the advisory should not
            // be listed. The offer then decides: python-bar is offered at 1.5-1, which equals the
            // fix and counts as an update, while zlib is offered at 1:1.2-1, below the fix
            // 1:1.3-1. python2-bar has no offer at all.
            const std::string fixed(advisory.at("fixed").as_string());
            EXPECT_LT(vercmp_program(installed, fixed), 0) << package;
            const auto offer = offered.find(package);
            reference = offer != offered.end() && vercmp_program(offer->second, fixed) >= 0
                            ? "update_available"
                            : "fix_not_in_repos";
        }
        EXPECT_EQ(state, reference) << package << " " << expected[i].group;
    }
    // Left out, held to vercmp too: openssl's AVG-12 and grub's AVG-21 (an older epoch) are
    // fixed at or before what is installed.
    EXPECT_GE(vercmp_program("3.0.1-1", "3.0.0-1"), 0);
    // The epoch outranks the rest of the version: 2:2.06-6 is newer than 1:3.1-1, although 2.06 is
    // less than 3.1.
    EXPECT_GE(vercmp_program("2:2.06-6", "1:3.1-1"), 0);

    // Fixes the exact text of one advisory, including the order of its keys and the null for a
    // missing fix, which the field-by-field checks above would not notice.
    EXPECT_EQ(boost::json::serialize(advisories[0]),
              R"({"package":"openssl","installed_version":"3.0.1-1","group":"AVG-11",)"
              R"("severity":"Critical","type":"arbitrary code execution","issues":["CVE-2024-11"],)"
              R"("advisories":[],"fixed":null,"state":"no_fix_known"})");
    // The value depends on the clock, so only its form is checked: UTC, to the second.
    EXPECT_TRUE(std::regex_match(std::string(document.at("fetched").as_string()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    // AVG-90 is the thirteenth element of the array, hence "group 13", and the missing key
    // reported is severity. The two groups for custom-tool are gathered into one warning instead
    // of one each.
    EXPECT_EQ(boost::json::serialize(document.at("warnings")),
              "[" +
                  quoted("security tracker group 13 ('AVG-90') left out: key 'severity' is "
                         "missing") +
                  "," +
                  quoted("custom-tool 1.0-1 is not the distribution's build (no configured "
                         "repository has a package of that name): the security tracker's "
                         "groups AVG-60, AVG-61 are not checked against it") +
                  "]");
}

TEST(Advisories, ConditionalRequestsAndTheCachedCopy)
{
    StatesCase states;
    Tracked& tracked = states.tracked;
    const auto first = tracked.run();
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // No copy exists yet, so the first request must go out without a validator.
    EXPECT_EQ(tracked.server->last_request_header("/all.json", "If-None-Match"), "");
    ASSERT_TRUE(fs::is_regular_file(tracked.cache_file()));
    // Exactly mode 0644. The second run depends on it, because a copy that others can write to is
    // refused.
    EXPECT_EQ(fs::status(tracked.cache_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);

    // The copy consists of two files: this one holds the reply, the cache file itself is a header
    // with the date and the validators.
    const fs::path body = cached_document_body_file(tracked.cache_file());
    ASSERT_TRUE(fs::is_regular_file(body));
    EXPECT_EQ(fs::status(body).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    struct stat body_before {};
    ASSERT_EQ(::stat(body.c_str(), &body_before), 0);
    // An earlier date, which the header alone holds: the 304 must write the new one.
    boost::json::object header = fixture::parse_object(fixture::read_file(tracked.cache_file()));
    header["fetched"] = "2026-12-31T23:59:59Z";
    fixture::write_file(tracked.cache_file(), boost::json::serialize(header) + "\n");
    // Sets mode 0644 explicitly after the rewrite, so that the umask cannot leave a header the
    // program would refuse to use.
    fs::permissions(tracked.cache_file(), fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);

    // The second request names the copy; the 304 leaves its answer as it was, and its body's
    // file too: only the header, with the date, is written again.
    const auto second = tracked.run();
    ASSERT_EQ(second.exit_code, 0) << second.err;
    // One request per run: the second asks the server again rather than answering from the copy
    // alone.
    EXPECT_EQ(tracked.server->requests("/all.json"), 2u);
    EXPECT_EQ(tracked.server->last_request_header("/all.json", "If-None-Match"), "\"v1\"");
    auto advisories_of = [](const std::string& out) {
        return boost::json::serialize(fixture::parse_object(out).at("advisories"));
    };
    EXPECT_EQ(advisories_of(second.out), advisories_of(first.out));
    struct stat body_after {};
    ASSERT_EQ(::stat(body.c_str(), &body_after), 0);
    // Replacing the file would change its inode and writing into it would change its modification
    // time. Equal values in both respects show that the body was left alone.
    EXPECT_EQ(body_after.st_ino, body_before.st_ino);
    EXPECT_EQ(body_after.st_mtim.tv_nsec, body_before.st_mtim.tv_nsec);
    EXPECT_EQ(body_after.st_mtim.tv_sec, body_before.st_mtim.tv_sec);
    auto header_after = fixture::parse_object(fixture::read_file(tracked.cache_file()));
    EXPECT_EQ(header_after.at("fetched"), fixture::parse_object(second.out).at("fetched"));
    EXPECT_NE(header_after.at("fetched"), "2026-12-31T23:59:59Z");
    // Puts the old date back so that the headers can be compared whole: nothing but the date may
    // have changed, the validators included.
    header_after.at("fetched") = header.at("fetched");
    EXPECT_EQ(header_after, header);
    EXPECT_EQ(boost::json::serialize(fixture::parse_object(second.out).at("warnings")),
              boost::json::serialize(fixture::parse_object(first.out).at("warnings")));

    // A reply that is not the array replaces nothing: the copy answers, saying why.
    tracked.server->serve("/all.json", {.status = 200, .body = "<html>maintenance</html>"});
    // The exit code stays 0 although the reply is useless, because the copy can still answer. The
    // reason comes first among the warnings.
    const auto maintenance = tracked.run();
    ASSERT_EQ(maintenance.exit_code, 0) << maintenance.err;
    const auto document = fixture::parse_object(maintenance.out);
    // Kept for the offline run below, which must show the same date, since neither of these runs
    // fetched anything that could replace the copy.
    const std::string fetched(document.at("fetched").as_string());
    EXPECT_EQ(document.at("warnings").as_array()[0].as_string(),
              "reading the security tracker from '" + tracked.url +
                  "': invalid JSON: syntax error; showing the copy fetched " + fetched);
    EXPECT_EQ(advisories_of(maintenance.out), advisories_of(first.out));

    // The tracker gone: the copy answers, with its date.
    tracked.server.reset();
    const auto offline = tracked.run();
    ASSERT_EQ(offline.exit_code, 0) << offline.err;
    const auto offline_document = fixture::parse_object(offline.out);
    EXPECT_EQ(offline_document.at("fetched").as_string(), fetched);
    // Only the beginning and the end are compared, as the words between them come from the
    // connection failure itself and not from this program's own text.
    const std::string warning(offline_document.at("warnings").as_array()[0].as_string());
    EXPECT_TRUE(warning.starts_with("fetching the security tracker from '" + tracked.url + "': "))
        << warning;
    EXPECT_TRUE(warning.ends_with("; showing the copy fetched " + fetched)) << warning;
    EXPECT_EQ(advisories_of(offline.out), advisories_of(first.out));
}

TEST(Advisories, LastModifiedAloneIsAValidatorToo)
{
    Tracked tracked;
    tracked.system.emplace(
        with_tracker(fixture::SystemBuilder().installed({.name = "a", .version = "1-1"}),
                     tracked.url)
            .build());
    const std::string date = "Mon, 04 Jan 2027 05:00:00 GMT";
    // The reply has no ETag, so the second run can name its copy by the date alone.
    tracked.server->serve("/all.json", {.body = "[]", .last_modified = date});
    ASSERT_EQ(tracked.run().exit_code, 0);
    const auto second = tracked.run();
    ASSERT_EQ(second.exit_code, 0) << second.err;
    // The date must come back exactly as the server sent it, and the If-None-Match header must be
    // absent, not sent with some made-up value.
    EXPECT_EQ(tracked.server->last_request_header("/all.json", "If-Modified-Since"), date);
    EXPECT_EQ(tracked.server->last_request_header("/all.json", "If-None-Match"), "");
    // An empty array is a valid tracker without groups, so there is nothing to warn about.
    EXPECT_EQ(fixture::parse_object(second.out).at("warnings").as_array().size(), 0u);
}

TEST(Advisories, WithoutACopyTheErrorNamesTheAddress)
{
    Tracked tracked;
    tracked.system.emplace(
        with_tracker(fixture::SystemBuilder().installed({.name = "a", .version = "1-1"}),
                     tracked.url)
            .build());
    const std::string refused = fixture::refused_url() + "all.json";
    // Built separately because the loop below still needs the system that points at the running
    // server; this one is moved in afterwards.
    auto unreachable = fixture::SystemBuilder()
                           .installed({.name = "a", .version = "1-1"})
                           .setting("security_tracker_url", quoted(refused))
                           .build();
    struct Case {
        std::string name;
        fixture::HttpReply reply;
        std::string message;
    };
    // The two cases fail at different stages, and the message tells them apart: a bad status is a
    // failure of "fetching", a body of the wrong shape one of "reading".
    const std::vector<Case> cases = {
        {"a status",
         {.status = 503, .body = "busy"},
         "fetching the security tracker from '" + tracked.url + "': HTTP status 503"},
        {"an object",
         {.body = R"({"groups":[]})"},
         "reading the security tracker from '" + tracked.url + "': expected a JSON array"},
    };
    for (const auto& c : cases) {
        tracked.server->serve("/all.json", c.reply);
        const auto run = tracked.run();
        EXPECT_EQ(run.exit_code, 1) << c.name;
        // Compares the whole of stdout, so the error has to be the sole document there and end
        // with a newline.
        EXPECT_EQ(run.out, "{\"error\":" + quoted(c.message) + "}\n") << c.name;
        // A failed reply must not leave a file behind; a later run could otherwise take it for a
        // copy.
        EXPECT_FALSE(fs::exists(tracked.cache_file())) << c.name;
    }
    tracked.system = std::move(unreachable);
    const auto run = tracked.run();
    EXPECT_EQ(run.exit_code, 1);
    const std::string message(fixture::parse_object(run.out).at("error").as_string());
    EXPECT_TRUE(message.starts_with("fetching the security tracker from '" + refused + "': "))
        << message;
    EXPECT_NE(message.find("Couldn't connect to server"), std::string::npos) << message;

    // A file:// address is refused like the news feed's.
    tracked.system.emplace(fixture::SystemBuilder()
                               .setting("security_tracker_url", quoted("file:///etc/passwd"))
                               .build());
    // The refusal is reported in the same form as a network failure, with the address as
    // configured, so a caller needs no separate handling for it.
    const auto local = tracked.run();
    EXPECT_EQ(local.exit_code, 1);
    EXPECT_NE(local.out.find("fetching the security tracker from 'file:///etc/passwd': "),
              std::string::npos)
        << local.out;
}

TEST(Advisories, TamperedCopyIsNeverUsed)
{
    // Each case changes the copy's header (FILE), its body (FILE.body) or both.
    using Tamper = std::function<void(const fs::path& header, const fs::path& body)>;
    // The cases take both paths, but most change a single file. These two wrappers turn a change
    // of one file into a Tamper; the case of the earlier layout needs both files and is written
    // out as a Tamper directly.
    const auto on_header = [](std::function<void(const fs::path&)> change) -> Tamper {
        return [change](const fs::path& header, const fs::path&) { change(header); };
    };
    const auto on_body = [](std::function<void(const fs::path&)> change) -> Tamper {
        return [change](const fs::path&, const fs::path& body) { change(body); };
    };
    // The add option keeps the existing bits, so 0644 becomes 0664 here and 0646 in the next
    // helper. The content stays as it was, which leaves the mode as the one possible reason for
    // the refusal.
    const auto group_writable = [](const fs::path& file) {
        fs::permissions(file, fs::perms::group_write, fs::perm_options::add);
    };
    const auto world_writable = [](const fs::path& file) {
        fs::permissions(file, fs::perms::others_write, fs::perm_options::add);
    };
    // Changing the owner needs root, so the loop below skips these cases for other users; the
    // assertion would fail there.
    const auto given_away = [](const fs::path& file) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    };
    const auto cut_short = [](const fs::path& file) {
        fs::resize_file(file, fs::file_size(file) / 2);
    };
    // The link leads to a complete copy lying beside it, so the link itself must be the reason
    // given. The helper can run twice on one path, because the fresh run in between puts a regular
    // file back and rename overwrites the earlier target.
    const auto linked = [](const fs::path& file) {
        fs::rename(file, file.string() + ".real");
        fs::create_symlink(file.string() + ".real", file);
    };
    // A plain open for reading waits on a FIFO until a writer appears, and none does here. The
    // program therefore has to recognise the file type without waiting, or the test would hang.
    const auto fifo = [](const fs::path& file) {
        fs::remove(file);
        ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    };
    struct Case {
        std::string name;
        Tamper tamper;
        std::string reason; // "BODY" stands for the body's file
    };
    // The expected reasons fall into groups: permissions and owner, content that does not match
    // ("damaged"), a missing file, the format number, and the file type. A fault in the body is
    // reported with the body's path in front, except for "damaged", which is said of the copy as a
    // whole.
    const std::vector<Case> cases = {
        {"group-writable", on_header(group_writable), "writable by others"},
        {"world-writable", on_header(world_writable), "writable by others"},
        {"another owner", on_header(given_away), "owned by another user"},
        {"a group-writable body", on_body(group_writable), "body BODY: writable by others"},
        {"a world-writable body", on_body(world_writable), "body BODY: writable by others"},
        {"a body of another owner", on_body(given_away), "body BODY: owned by another user"},
        {"a byte of the reply changed", on_body([](const fs::path& body) {
             std::string text = fixture::read_file(body);
             const auto at = text.find("3.0.2-1");
             ASSERT_NE(at, std::string::npos);
             // Index 4 of "3.0.2-1" is the 2, so the version becomes 3.0.9-1. Length and JSON
             // syntax are unchanged, and only a check of the content itself can notice the
             // difference.
             text[at + 4] = '9';
             fixture::write_file(body, text);
         }),
         "damaged"},
        {"the body cut short", on_body(cut_short), "damaged"},
        {"the body grown", on_body([](const fs::path& body) {
             // A trailing space leaves the JSON valid and its meaning the same, yet the body no
             // longer matches its header.
             fixture::write_file(body, fixture::read_file(body) + " ");
         }),
         "damaged"},
        {"the header cut short", on_header(cut_short), "damaged"},
        {"the header alone",
         on_header([](const fs::path& header) { fixture::write_file(header, "{\"format\":2}\n"); }),
         "damaged"},
        {"more after the header", on_header([](const fs::path& header) {
             // The header must be the whole of its file: a complete header with something after it
             // is refused as well.
             fixture::write_file(header, fixture::read_file(header) + "[]");
         }),
         "damaged"},
        // Header and body each whole, but not of each other: the body of another reply.
        {"a body the header does not describe",
         on_body([](const fs::path& body) { fixture::write_file(body, "[]"); }), "damaged"},
        {"the body missing", on_body([](const fs::path& body) { fs::remove(body); }),
         "body BODY: No such file or directory"},
        // The layout of an earlier version: the header and the reply in one file.
        {"a copy of the earlier layout",
         [](const fs::path& header, const fs::path& body) {
             // Reads the reply before the files are changed, since it moves behind the header line
             // and the body file is then removed. The format number is set to 1, so the refusal
             // has to name the version and not the missing body.
             const std::string reply = fixture::read_file(body);
             boost::json::object line = fixture::parse_object(fixture::read_file(header));
             line["format"] = 1;
             fixture::write_file(header, boost::json::serialize(line) + "\n" + reply);
             fs::remove(body);
         },
         "written by another version"},
        {"a link to a good copy", on_header(linked), "Too many levels of symbolic links"},
        {"a body linked to a good one", on_body(linked),
         "body BODY: Too many levels of symbolic links"},
        {"a FIFO", on_header(fifo), "not a regular file"},
        {"a FIFO for the body", on_body(fifo), "body BODY: not a regular file"},
    };
    for (const auto& c : cases) {
        // Recognised by the case's name, so a new case that calls given_away needs "owner" in its
        // name too.
        if (c.name.find("owner") != std::string::npos && ::geteuid() != 0)
            continue; // only root can give a file away
        StatesCase states;
        Tracked& tracked = states.tracked;
        ASSERT_EQ(tracked.run().exit_code, 0) << c.name;
        const fs::path file = tracked.cache_file();
        const fs::path body = cached_document_body_file(file);
        // Happens after a good run, so the copy was usable until this moment and the change is all
        // that can make the program refuse it.
        c.tamper(file, body);

        // The copy's validators do not go out; the fresh reply answers and replaces it.
        const auto fresh = tracked.run();
        ASSERT_EQ(fresh.exit_code, 0) << c.name << ": " << fresh.err;
        EXPECT_EQ(tracked.server->last_request_header("/all.json", "If-None-Match"), "") << c.name;
        // symlink_status does not follow links, so a link left in place would show as one. A
        // regular file means that the link or FIFO was replaced rather than written through.
        EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular) << c.name;
        EXPECT_EQ(fs::symlink_status(body).type(), fs::file_type::regular) << c.name;

        // Tampered again and the tracker gone: an error, not the copy.
        c.tamper(file, body);
        tracked.server.reset();
        const auto offline = tracked.run();
        // With no server and no usable copy nothing is left to answer from, so the run has to
        // fail, although tampered data is still on the disk.
        EXPECT_EQ(offline.exit_code, 1) << c.name << ": " << offline.out;
        const std::string message(fixture::parse_object(offline.out).at("error").as_string());
        std::string reason = c.reason;
        // The path can be filled in only here, since the cache directory is new for each case; 4
        // is the length of "BODY".
        if (const auto at = reason.find("BODY"); at != std::string::npos)
            reason.replace(at, 4, body.string());
        EXPECT_TRUE(
            message.starts_with("fetching the security tracker from '" + tracked.url + "': "))
            << c.name << ": " << message;
        // One message carries both causes, first why the fetch failed and then why the copy could
        // not take its place. The connection error in the middle is not compared.
        EXPECT_TRUE(
            message.ends_with("; the cached copy " + file.string() + " is not used: " + reason))
            << c.name << ": " << message;
    }
}

} // namespace
} // namespace larkspur
