// The repository queries end to end: search and sync-info, and the download sizes sync-info
// and check-updates share, run as the real program against fixture systems, with pacman and
// vercmp as the oracles where they answer the same question.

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

// "repo/name" of every search result, the way pacman -Ss names them.
std::vector<std::string> result_ids(const boost::json::object& document)
{
    // The order of the document is kept, so comparing the returned list with an expected one
    // checks sorting and paging as well as membership.
    std::vector<std::string> out;
    for (const auto& result : document.at("results").as_array())
        out.push_back(std::string(result.at("repository").as_string()) + "/" +
                      std::string(result.at("name").as_string()));
    return out;
}

// to_number converts from whichever integer kind the parser chose. Boost.JSON stores small
// non-negative numbers as signed, and as_uint64 would throw on those.
std::uint64_t count_of(const boost::json::object& document, std::string_view key)
{
    return document.at(key).to_number<std::uint64_t>();
}

// The test's own model of a match, kept apart from the program's code so that the two can
// disagree. An empty query is found in any non-empty text, which is why the "" case below expects
// every package.
bool contains_ignoring_ascii_case(std::string_view text, std::string_view query)
{
    // Only A to Z are changed, without the locale, and bytes of multi-byte characters pass through
    // untouched. That is enough for the ASCII queries compared with pacman; other scripts have a
    // test of their own.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), query.begin(), query.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// Three repositories registered in an order that is not byte order, a name held by two of them,
// and packages that pacman finds through their provides or groups only.
std::vector<RepoSpec> search_repos()
{
    // The matches outside name and description are placed on purpose: gamma provides delta-compat,
    // nodesc provides letterbox, mu provides alphabet-soup, epsilon is in the group greek-extras
    // and eta in letters. The counts of pacman-only hits in the first test depend on these, so a
    // new provide or group here can change them.
    return {
        {.name = "core",
         .packages =
             {
                 {.name = "alpha",
                  .version = "1.1-1",
                  .description = "First letter of the Greek alphabet",
                  .groups = {"letters"}},
                 {.name = "beta",
                  .version = "0.9-1",
                  .description = "Second letter",
                  .groups = {"letters"}},
                 {.name = "gamma",
                  .version = "3-1",
                  .description = "Third LETTER, shouted",
                  .provides = {"delta-compat"}},
                 {.name = "nodesc", .version = "1-1", .provides = {"letterbox"}},
                 {.name = "epsilon",
                  .version = "5-1",
                  .description = "Fifth",
                  .groups = {"greek-extras"}},
                 {.name = "libalpha", .version = "2.0-1", .description = "Support library"},
             }},
        {.name = "extra",
         .packages =
             {
                 {.name = "alpha", .version = "2.0-1"},
                 {.name = "zeta", .version = "1-1", .description = "Last LETTER"},
                 {.name = "eta", .version = "1-1", .groups = {"letters"}},
             }},
        {.name = "community",
         .packages =
             {
                 {.name = "omega", .version = "24-1", .description = "The end, after every letter"},
                 {.name = "mu",
                  .version = "12-1",
                  .description = "Twelfth",
                  .provides = {"alphabet-soup"}},
             }},
    };
}

// Covers each relation to the repositories: alpha is older than both offered versions, beta and
// zeta equal theirs, and mytool is offered nowhere. The description of mytool contains "letter",
// so a search that looked into the local database would show it by mistake.
std::vector<PackageSpec> search_installed()
{
    return {
        {.name = "alpha", .version = "1.0-1"},
        {.name = "beta", .version = "0.9-1"},
        {.name = "zeta", .version = "1-1", .reason = Reason::dependency},
        {.name = "mytool", .version = "1-1", .description = "A letter opener"},
    };
}

// Finds the spec behind a "repo/name" id, or null when no repository offers it. The pointer leads
// into `repos`, which must outlive it and stay unchanged while it is in use.
const PackageSpec* offered_package(const std::vector<RepoSpec>& repos, const std::string& id)
{
    for (const auto& repo : repos)
        for (const auto& package : repo.packages)
            if (repo.name + "/" + package.name == id)
                return &package;
    return nullptr;
}

// One result as pacman prints it. installed_version is empty when the package is not installed,
// and otherwise holds the local version, which may differ from the offered one in version.
struct PacmanHit {
    std::string id; // "repo/name"
    std::string version;
    std::optional<std::string> installed_version;
};

// pacman -Ss: "repo/name version (groups) [installed: v]" lines, each followed by an indented
// description line.
std::vector<PacmanHit> pacman_search(const fixture::System& system, const std::string& query)
{
    const auto run = fixture::run_pacman(system, {"-Ss", query});
    // pacman -Ss exits with 1 when nothing matches, so an empty output with that code is a valid
    // answer here and not a failed run.
    EXPECT_EQ(run.exit_code, run.out.empty() ? 1 : 0) << query << run.err;
    std::vector<PacmanHit> hits;
    for (const auto& line : fixture::lines_of(run.out)) {
        // Description lines are indented and belong to the hit before them, so they carry no id
        // and are skipped.
        if (line.front() == ' ')
            continue;
        const auto space = line.find(' ');
        // The id ends at the first space and the version at the second: "core/beta 0.9-1 (letters)
        // [installed]" gives core/beta and 0.9-1. When nothing follows the version, the second
        // find returns npos, the length becomes huge, and substr cuts it at the end of the line.
        PacmanHit hit{.id = line.substr(0, space),
                      .version = line.substr(space + 1, line.find(' ', space + 1) - space - 1)};
        // pacman leaves the version out when the installed one equals the offered one, so it is
        // copied from the hit. Otherwise it is spelled out: "[installed: 1.0-1]" yields 1.0-1, the
        // text between the marker and the closing bracket.
        if (line.find("[installed]") != std::string::npos) {
            hit.installed_version = hit.version;
        } else if (const auto at = line.find("[installed: "); at != std::string::npos) {
            const auto start = at + std::string_view("[installed: ").size();
            hit.installed_version = line.substr(start, line.find(']', start) - start);
        }
        hits.push_back(hit);
    }
    return hits;
}

// pacman also matches provides and group names; for plain words that is the only difference.
TEST(Search, AgreesWithPacmanOnNamesAndDescriptions)
{
    // Held in a variable because the specs are needed again below, where offered_package returns
    // pointers into this vector.
    const auto repos = search_repos();
    const auto system = system_with(search_installed(), repos).build();
    // How many of pacman's hits come from provides or groups alone.
    const std::pair<std::string, std::size_t> cases[] = {
        {"alpha", 1},  {"ALPHA", 1}, {"letter", 2}, {"LeTtEr", 2}, {"compat", 1},
        {"extras", 1}, {"e", 0},     {"", 0},       {"zzz", 0},    {"nodesc", 0},
    };
    for (const auto& [query, pacman_only] : cases) {
        // 1000 is the largest limit the program accepts and far more than the fixture holds, so
        // the first page contains all matches and can be compared with pacman's full list.
        const auto document = reply_of(system, {"search", query, "0", "1000"});
        std::vector<std::string> expected;
        std::size_t installed = 0;
        std::size_t explained = 0;
        // Each pacman hit is sorted into one of two groups: those the program must return as well,
        // and those found through a provide or a group, which it must leave out. A hit that fits
        // neither fails the test.
        const auto hits = pacman_search(system, query);
        for (const auto& hit : hits) {
            const PackageSpec* offered = offered_package(repos, hit.id);
            ASSERT_NE(offered, nullptr) << hit.id;
            if (contains_ignoring_ascii_case(offered->name, query) ||
                (offered->description &&
                 contains_ignoring_ascii_case(*offered->description, query))) {
                // Hits are added in pacman's order, so the comparison with result_ids also
                // requires the same order of repositories and of packages within them.
                expected.push_back(hit.id);
                installed += hit.installed_version ? 1 : 0;
                continue;
            }
            std::vector<std::string> others = offered->groups;
            for (const auto& provide : offered->provides)
                others.push_back(bare_name(provide));
            // Reached only when neither name nor description matched. For "compat" that is
            // core/gamma, which pacman finds through delta-compat.
            const bool by_other = std::any_of(others.begin(), others.end(), [&](const auto& other) {
                return contains_ignoring_ascii_case(other, query);
            });
            EXPECT_TRUE(by_other) << "'" << query << "': pacman's " << hit.id << " is unexplained";
            explained += by_other ? 1 : 0;
        }
        // The exact number is required, so the test notices if the fixture no longer contains the
        // difference it is meant to show. For "letter" it is 2: nodesc through letterbox and eta
        // through the group letters.
        EXPECT_EQ(explained, pacman_only) << "'" << query << "'";
        EXPECT_EQ(result_ids(document), expected) << "'" << query << "'";
        EXPECT_EQ(count_of(document, "total"), expected.size()) << "'" << query << "'";
        EXPECT_EQ(count_of(document, "total_installed"), installed) << "'" << query << "'";
        EXPECT_EQ(count_of(document, "total_not_installed"), expected.size() - installed)
            << "'" << query << "'";

        // Keyed by repository and name together, since alpha is in both core and extra with
        // different versions and a plain name would merge the two.
        std::map<std::string, PacmanHit> by_id;
        for (const auto& hit : hits)
            by_id.emplace(hit.id, hit);
        for (const auto& result : document.at("results").as_array()) {
            const std::string id = std::string(result.at("repository").as_string()) + "/" +
                                   std::string(result.at("name").as_string());
            // at() throws for a result pacman did not report, so an extra result cannot slip
            // through unnoticed.
            const auto& hit = by_id.at(id);
            EXPECT_EQ(std::string(result.at("version").as_string()), hit.version) << id;
            EXPECT_EQ(result.at("installed").as_bool(), hit.installed_version.has_value()) << id;
            EXPECT_EQ(text_or(result.at("installed_version"), "<none>"),
                      hit.installed_version.value_or("<none>"))
                << id;
        }
    }
}

// Compares the output byte for byte, which fixes what the parsed checks cannot see: key order, the
// lack of spaces and the final newline. A missing description is written as null. Both alphas
// report the installed version 1.0-1 although extra offers 2.0-1, and the two of them make
// total_installed 2.
TEST(Search, WholeDocument)
{
    const auto system = system_with(search_installed(), search_repos()).build();
    const auto run = fixture::run_backend(system, {"search", "ALPHA"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(
        run.out,
        R"({"results":[)"
        R"({"name":"alpha","version":"1.1-1","description":"First letter of the Greek alphabet","repository":"core","installed":true,"installed_version":"1.0-1"},)"
        R"({"name":"libalpha","version":"2.0-1","description":"Support library","repository":"core","installed":false,"installed_version":null},)"
        R"({"name":"alpha","version":"2.0-1","description":null,"repository":"extra","installed":true,"installed_version":"1.0-1"}],)"
        R"("total":3,"total_installed":2,"total_not_installed":1,"repositories":["core","extra","community"]})"
        "\n");
    EXPECT_EQ(run.err, "");
}

// One search with its expected page and counts. The counts cover different sets: total is taken
// after the installed filter, while the other two are taken before it, and paging changes none of
// them. For "letter" with "installed" this gives 3, 3 and 2.
struct SearchCase {
    std::vector<std::string> operands;
    std::vector<std::string> ids;
    struct {
        std::uint64_t total, total_installed, total_not_installed;
    } counts;
};

TEST(Search, FiltersSortsAndPages)
{
    const auto system = system_with(search_installed(), search_repos()).build();
    // "letter" matches five descriptions; installed are alpha, beta and zeta.
    const std::vector<std::string> all = {"core/alpha", "core/beta", "core/gamma", "extra/zeta",
                                          "community/omega"};
    // The rows show the order of the steps: filter, sort, then page. With "installed", "name",
    // "desc", offset 1 and limit 2, the list is first zeta, beta, alpha, and the page is beta,
    // alpha. Words are matched exactly, so "Installed" filters nothing, "Name" leaves the walk
    // order and "DESC" ascends. The largest 64-bit offset must give an empty page, where a sum of
    // offset and limit would wrap around to a small number.
    const SearchCase cases[] = {
        {{"letter"}, all, {5, 3, 2}},
        {{"letter", "0", "50", "installed"}, {"core/alpha", "core/beta", "extra/zeta"}, {3, 3, 2}},
        {{"letter", "0", "50", "not-installed"}, {"core/gamma", "community/omega"}, {2, 3, 2}},
        {{"letter", "0", "50", "Installed"}, all, {5, 3, 2}},
        {{"letter", "0", "50", "all"}, all, {5, 3, 2}},
        {{"letter", "0", "50", ""}, all, {5, 3, 2}},
        {{"letter", "1", "1", "installed"}, {"core/beta"}, {3, 3, 2}},
        {{"letter", "3", "50"}, {"extra/zeta", "community/omega"}, {5, 3, 2}},
        {{"letter", "0", "2"}, {"core/alpha", "core/beta"}, {5, 3, 2}},
        {{"letter", "5", "50"}, {}, {5, 3, 2}},
        {{"letter", "18446744073709551615", "1000"}, {}, {5, 3, 2}},
        {{"letter", "2", "50", "not-installed"}, {}, {2, 3, 2}},
        {{"zzz"}, {}, {0, 0, 0}},
        {{"letter", "0", "50", "", "name"},
         {"core/alpha", "core/beta", "core/gamma", "community/omega", "extra/zeta"},
         {5, 3, 2}},
        {{"letter", "0", "50", "", "name", "desc"},
         {"extra/zeta", "community/omega", "core/gamma", "core/beta", "core/alpha"},
         {5, 3, 2}},
        {{"letter", "0", "50", "", "name", "DESC"},
         {"core/alpha", "core/beta", "core/gamma", "community/omega", "extra/zeta"},
         {5, 3, 2}},
        {{"letter", "0", "50", "", "Name", "desc"}, all, {5, 3, 2}},
        {{"letter", "0", "50", "", "size"}, all, {5, 3, 2}},
        // Equal keys keep the walk order in both directions.
        {{"letter", "0", "50", "", "repository"},
         {"community/omega", "core/alpha", "core/beta", "core/gamma", "extra/zeta"},
         {5, 3, 2}},
        {{"letter", "0", "50", "", "repository", "desc"},
         {"extra/zeta", "core/alpha", "core/beta", "core/gamma", "community/omega"},
         {5, 3, 2}},
        {{"alpha", "0", "50", "", "name"},
         {"core/alpha", "extra/alpha", "core/libalpha"},
         {3, 2, 1}},
        {{"alpha", "0", "50", "", "name", "desc"},
         {"core/libalpha", "core/alpha", "extra/alpha"},
         {3, 2, 1}},
        {{"letter", "1", "2", "installed", "name", "desc"}, {"core/beta", "core/alpha"}, {3, 3, 2}},
        {{"letter", "0", "2", "not-installed", "repository"},
         {"community/omega", "core/gamma"},
         {2, 3, 2}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> operands{"search"};
        operands.insert(operands.end(), c.operands.begin(), c.operands.end());
        const auto document = reply_of(system, operands);
        // The cases share one system and one loop, so each check carries its operands as a label;
        // without it a failure would not show which row it came from.
        const auto label = label_of(c.operands);
        EXPECT_EQ(result_ids(document), c.ids) << label;
        EXPECT_EQ(count_of(document, "total"), c.counts.total) << label;
        EXPECT_EQ(count_of(document, "total_installed"), c.counts.total_installed) << label;
        EXPECT_EQ(count_of(document, "total_not_installed"), c.counts.total_not_installed) << label;
    }
}

// The version order is pacman's: vercmp decides, and versions it calls equal keep their order.
TEST(Search, VersionSortFollowsVercmp)
{
    // Chosen for the rules where plain text order goes wrong: an epoch beats any version without
    // one, 1.9 comes before 1.10, and 1.0a and 1.0rc1 come before 1.0. Others compare as equal,
    // such as 1.0-1 with 01.0-1 and 1.0.1-1 with 1.0_1-1, and show whether ties keep their order.
    // All core rows must stay ahead of the extra rows, because the program walks one repository
    // after the other.
    const std::vector<std::pair<std::string, std::string>> versions = {
        {"core", "1.0-1"}, {"core", "1:0.1-1"}, {"core", "1.0a-1"},    {"core", "01.0-1"},
        {"core", "1.0-2"}, {"core", "1.0.1-1"}, {"core", "1.10-1"},    {"core", "1.9-1"},
        {"extra", "2-1"},  {"extra", "1.0-1"},  {"extra", "1.0rc1-1"}, {"extra", "1.0_1-1"},
    };
    std::vector<RepoSpec> repos = {{.name = "core"}, {.name = "extra"}};
    std::vector<std::string> walk;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        // Names in the order of the list, so that the walk order is the list's order.
        const std::string name = "pkg" + std::string(1, char('a' + i));
        // The index i gives the names pkga to pkgl for the twelve rows. A single letter is
        // appended, so the list cannot grow past 26 rows without leaving the alphabet.
        auto& repo = versions[i].first == "core" ? repos[0] : repos[1];
        repo.packages.push_back({.name = name, .version = versions[i].second});
        walk.push_back(versions[i].first + "/" + name);
    }
    const auto system = system_with({}, repos).build();

    // Leads from a result id back to its version, because the sorting below works on ids while
    // vercmp needs versions.
    std::map<std::string, std::string> version_of;
    for (std::size_t i = 0; i < versions.size(); ++i)
        version_of[walk[i]] = versions[i].second;
    // Remembers each answer, since every new question starts a process and a sort asks the same
    // ones repeatedly. The key is an ordered pair: asking for (b, a) is a separate entry from (a,
    // b), and its sign is the opposite one.
    std::map<std::pair<std::string, std::string>, int> verdicts;
    const auto vercmp = [&](const std::string& a, const std::string& b) {
        const auto key = std::make_pair(version_of.at(a), version_of.at(b));
        if (auto found = verdicts.find(key); found != verdicts.end())
            return found->second;
        const auto run = fixture::run_process({"vercmp", key.first, key.second});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // vercmp prints a negative number, zero or a positive number, and only the sign is used.
        return verdicts[key] = std::stoi(run.out);
    };
    // A stable sort leaves versions that vercmp calls equal in walk order, which is what the
    // program has to do as well.
    auto ascending = walk;
    std::stable_sort(ascending.begin(), ascending.end(),
                     [&](const auto& a, const auto& b) { return vercmp(a, b) < 0; });
    // Sorted anew with the arguments swapped instead of reversing the ascending list. Reversing
    // would also turn ties around and put extra's 1.0-1 ahead of core's 1.0-1, while equal
    // versions must keep their walk order in both directions.
    auto descending = walk;
    std::stable_sort(descending.begin(), descending.end(),
                     [&](const auto& a, const auto& b) { return vercmp(b, a) < 0; });
    // Guards against an empty proof: if the sorted order were the walk order, a program that
    // ignored the sort key would pass.
    ASSERT_NE(ascending, walk);

    // The empty query matches all twelve packages, so only sorting and paging shape the result.
    // Offset 3 with limit 4 takes positions 3 to 6 of the sorted list, and offset 10 leaves the
    // last two.
    const struct {
        std::vector<std::string> operands;
        std::vector<std::string> ids;
    } cases[] = {
        {{"", "0", "50"}, walk},
        {{"", "0", "50", "", "version"}, ascending},
        {{"", "0", "50", "", "version", "desc"}, descending},
        {{"", "3", "4", "", "version"}, {ascending.begin() + 3, ascending.begin() + 7}},
        {{"", "10", "50", "", "version", "desc"}, {descending.begin() + 10, descending.end()}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> operands{"search"};
        operands.insert(operands.end(), c.operands.begin(), c.operands.end());
        EXPECT_EQ(result_ids(reply_of(system, operands)), c.ids) << label_of(c.operands);
    }
}

// The repository list names what is registered, not what could be read or what matched. Databases
// that are missing, corrupt or empty keep their place in registration order and add no results.
TEST(Search, RepositoriesListsEveryRegisteredDatabase)
{
    std::vector<RepoSpec> repos = search_repos();
    // Put in front and given an alpha of its own, so that if it were read its alpha would lead the
    // results. It must appear only as the first repository name.
    repos.insert(repos.begin(), {.name = "testing",
                                 .packages = {{.name = "alpha", .version = "9-1"}},
                                 .state = SyncDbState::never_downloaded});
    repos.push_back({.name = "broken",
                     .packages = {{.name = "alphabet", .version = "1-1"}},
                     .state = SyncDbState::corrupt});
    repos.push_back({.name = "empty"});
    const auto system = system_with(search_installed(), repos).build();
    const boost::json::value expected =
        boost::json::parse(R"(["testing","core","extra","community","broken","empty"])");
    // One query without matches and one with, because the list of repositories must not depend on
    // the results.
    for (const std::string query : {"zzz", "alpha"}) {
        const auto document = reply_of(system, {"search", query});
        EXPECT_EQ(document.at("repositories"), expected) << query;
        // The five keys are results, the three totals and repositories. An unreadable database
        // therefore leaves no trace in the document apart from its missing packages.
        EXPECT_EQ(document.size(), 5u) << "no warnings or other keys: " << query;
    }
    // Neither testing/alpha nor broken/alphabet is here, though both names match, since their
    // databases cannot be read.
    EXPECT_EQ(result_ids(reply_of(system, {"search", "alpha"})),
              (std::vector<std::string>{"core/alpha", "core/libalpha", "extra/alpha"}));
}

// The query and the descriptions are both lower-cased with the full Unicode mapping.
TEST(Search, NonAsciiTextMatchesInAnyCase)
{
    // The package names are plain ASCII and share no text with the queries, so each hit has to
    // come from the description. In nx-bytes the first byte is invalid UTF-8, followed by text
    // that must still be found.
    const auto system =
        system_with(
            {{.name = "nx-fruit", .version = "1-1"}},
            {{.name = "core",
              .packages =
                  {
                      {.name = "nx-road", .version = "1-1", .description = "ΟΔΟΣ ΚΑΙ ΠΟΛΗ"},
                      {.name = "nx-wisdom", .version = "1-1", .description = "σοφια"},
                      {.name = "nx-city", .version = "1-1", .description = "İZMİR guide"},
                      {.name = "nx-fruit", .version = "1-1", .description = "ÄPFEL UND BIRNEN"},
                      {.name = "nx-street", .version = "1-1", .description = "Straße"},
                      {.name = "nx-bytes", .version = "1-1", .description = "\xFF ÜBER"},
                      {.name = "nx-plain", .version = "1-1", .description = "ascii only"},
                  }}})
            .build();
    // The same letter can change its length when lowered: İ becomes an i and a combining dot, two
    // code points. That is why both İZMİR and its already lowered form have to find nx-city. Rows
    // with an empty list make sure that the mapping does not go further and drop accents.
    const struct {
        std::string query;
        std::vector<std::string> ids;
        std::string why;
    } cases[] = {
        {"ΟΔΟΣ", {"core/nx-road"}, "a final capital sigma lowers to ς on both sides"},
        {"οδος", {"core/nx-road"}, "lower case finds upper case"},
        {"ΠΌΛΗ", {}, "accents are not dropped"},
        {"ΣΟΦΙΑ", {"core/nx-wisdom"}, "a leading capital sigma lowers to σ"},
        {"İ", {"core/nx-city"}, "dotted capital I"},
        {"İZMİR", {"core/nx-city"}, "dotted capital I, twice"},
        {"i̇zmi̇r", {"core/nx-city"}, "i with a combining dot above, what İ lowers to"},
        {"GUIDE", {"core/nx-city"}, "ASCII query, text with other letters"},
        {"äpfel", {"core/nx-fruit"}, "umlaut, lower case"},
        {"Äpfel UND", {"core/nx-fruit"}, "umlaut, mixed case"},
        {"und birnen", {"core/nx-fruit"}, "ASCII query, upper-case ASCII in a non-ASCII text"},
        {"STRAẞE", {"core/nx-street"}, "capital sharp s lowers to ß"},
        {"straße", {"core/nx-street"}, "sharp s"},
        {"über", {"core/nx-bytes"}, "an invalid byte in the text does not stop the rest"},
        {"ÜBER", {"core/nx-bytes"}, "an invalid byte in the text does not stop the rest"},
        {"ÖL", {}, "no match"},
        {"ASCII", {"core/nx-plain"}, "plain ASCII"},
    };
    for (const auto& c : cases) {
        const auto document = reply_of(system, {"search", c.query});
        EXPECT_EQ(result_ids(document), c.ids) << c.query << ": " << c.why;
        EXPECT_EQ(count_of(document, "total"), c.ids.size()) << c.query << ": " << c.why;
    }
    // auto makes a copy, so the entry stays valid after the temporary reply it was taken from is
    // gone.
    const auto fruit = reply_of(system, {"search", "ÄPFEL"}).at("results").as_array().at(0);
    EXPECT_TRUE(fruit.at("installed").as_bool());
    EXPECT_EQ(text_or(fruit.at("installed_version"), "null"), "1-1");

    // Checks the raw output for how the invalid byte is written: as the three bytes of U+FFFD, the
    // replacement character, which keeps the document valid UTF-8. The letters after it keep their
    // original case, so lowering serves the matching only.
    const auto run = fixture::run_backend(system, {"search", "über"});
    EXPECT_NE(run.out.find(R"("description":")"
                           "\xEF\xBF\xBD"
                           R"( ÜBER")"),
              std::string::npos)
        << run.out;
}

TEST(Search, BadOperandsFailBeforeAnyDatabaseIsOpened)
{
    // The settings point at a pacman.conf that does not exist: only the operand checks can
    // answer without it.
    const auto system =
        fixture::SystemBuilder().setting("pacman_conf", "\"/nonexistent/pacman.conf\"").build();
    // Two bytes in UTF-8, so 128 of them fill the limit of 256 bytes exactly, and one more "a"
    // makes 257. The pair of cases shows that the limit counts bytes and not characters.
    const std::string e_acute = "\xC3\xA9";
    std::string longest_multibyte;
    for (int i = 0; i < 128; ++i)
        longest_multibyte += e_acute;
    // Only the start of each message is compared where the rest describes the particular fault or
    // comes from the system. The malformed sequences each break a different rule of UTF-8, so a
    // check for stray bytes alone would not catch them all.
    const struct {
        std::vector<std::string> operands;
        std::string message_start;
    } cases[] = {
        {{"a\tb"}, "search query "},
        {{"a\nb"}, "search query "},
        {{"\x7F"}, "search query "},
        {{"next\xC2\x85line"}, "search query "}, // U+0085, a C1 control
        {{std::string(257, 'a')}, "search query is too long (at most 256 bytes)"},
        {{longest_multibyte + "a"}, "search query is too long (at most 256 bytes)"},
        {{"\xFF"}, "search query "},
        {{"caf\xC3"}, "search query "},          // cut off in the middle of a character
        {{"\xC0\xAF"}, "search query "},         // an overlong '/'
        {{"\xED\xA0\x80"}, "search query "},     // a surrogate
        {{"\xF4\x90\x80\x80"}, "search query "}, // above U+10FFFF
        {{"a", "0", "0"}, "limit must be between 1 and 1000"},
        {{"a", "0", "1001"}, "limit must be between 1 and 1000"},
        // These pass every check, so it is the missing pacman.conf that answers.
        {{std::string(256, 'a')}, "reading pacman configuration '/nonexistent/pacman.conf': "},
        {{longest_multibyte}, "reading pacman configuration '/nonexistent/pacman.conf': "},
        {{"İ"}, "reading pacman configuration '/nonexistent/pacman.conf': "},
        {{""}, "reading pacman configuration '/nonexistent/pacman.conf': "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> operands{"search"};
        operands.insert(operands.end(), c.operands.begin(), c.operands.end());
        const auto run = fixture::run_backend(system, operands);
        const auto label = label_of(c.operands);
        EXPECT_EQ(run.exit_code, 1) << label;
        // A failure still writes a document to standard output, with error as its only key, so a
        // caller can parse the reply whatever the outcome.
        const auto document = fixture::parse_object(run.out);
        ASSERT_EQ(document.size(), 1u) << label;
        const std::string message(document.at("error").as_string());
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the message begins with the expected text.
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << label << message;
        // The same message goes to standard error behind the program name, so both channels have
        // to agree word for word.
        EXPECT_EQ(run.err, "larkspur-backend: " + message + "\n") << label;
    }

    // Leaving out the query is a wrong call and not a bad value, and exits with 2 where the cases
    // above exit with 1. The reply keeps the same form.
    const auto run = fixture::run_backend(system, {"search"});
    EXPECT_EQ(run.exit_code, 2);
    const auto document = fixture::parse_object(run.out);
    ASSERT_EQ(document.size(), 1u);
    EXPECT_EQ(run.err, "larkspur-backend: " + std::string(document.at("error").as_string()) + "\n");
}

// Asks pacman -Si the same question and compares field by field. dup and libdep are in both
// repositories with different versions, so they show which database was chosen: the first
// registered one without a repository, the named one otherwise.
TEST(SyncInfo, AgreesWithPacman)
{
    const auto system = details_system();
    const struct {
        std::string name;
        std::string repo; // "" for none
        std::string repository;
        std::string version;
    } cases[] = {
        {"full", "", "core", "2:1.5-1"},
        {"dup", "", "core", "1-1"}, // the database registered first
        {"dup", "core", "core", "1-1"},
        {"dup", "extra", "extra", "2-1"},
        {"libdep", "", "core", "1.3-1"},
        {"libdep", "extra", "extra", "1.4-1"},
        {"sparse", "", "extra", "0.1-1"},
        {"plain", "extra", "extra", "1-1"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> operands{"sync-info", c.name};
        // The repository is left out altogether when the case has none; passing it as an empty
        // operand is checked in a later test.
        if (!c.repo.empty())
            operands.push_back(c.repo);
        const auto ours = reply_of(system, operands);
        const auto label = label_of(operands);
        EXPECT_EQ(std::string(ours.at("repository").as_string()), c.repository) << label;
        EXPECT_EQ(std::string(ours.at("version").as_string()), c.version) << label;

        // Without a repository pacman shows every database's package; the first is ours.
        const auto pacman =
            fixture::run_pacman(system, {"-Si", c.repo.empty() ? c.name : c.repo + "/" + c.name});
        ASSERT_EQ(pacman.exit_code, 0) << pacman.err;
        const auto records = pacman_records(pacman.out);
        // Stops here when nothing was parsed, because front() on an empty list is undefined.
        ASSERT_FALSE(records.empty()) << pacman.out;
        const auto& record = records.front();
        expect_common_fields_match(ours, record, label);
        EXPECT_EQ(std::string(ours.at("repository").as_string()),
                  pacman_value(record, "Repository"))
            << label;
        // Nothing is in the cache, so all of the archive is still to be fetched; pacman shows
        // the installed size in the unit of the download size.
        char unit = '\0';
        // This call also stores the unit it chose, and the check of the installed size below uses
        // it. The two must stay in this order, or the second would start without a unit.
        EXPECT_EQ(pacman_size(signed_of(ours.at("download_size")), '\0', &unit),
                  pacman_value(record, "Download Size"))
            << label;
        EXPECT_EQ(pacman_size(signed_of(ours.at("installed_size")), unit),
                  pacman_value(record, "Installed Size"))
            << label;
    }
}

// Shows the two extremes as exact text: a package with all fields filled and one with almost none.
// For the latter, missing texts become null, missing lists stay empty lists and missing numbers
// become 0, so a reader finds the same keys in both.
TEST(SyncInfo, WholeDocuments)
{
    const auto system = details_system();
    const struct {
        std::vector<std::string> operands;
        std::string document;
    } cases[] = {
        {{"sync-info", "full"},
         R"({"name":"full","version":"2:1.5-1","description":"A package with every field, newer",)"
         R"("url":"https://full.example.org/","licenses":["GPL-2.0-or-later"],"groups":["tools"],)"
         R"("provides":["full-iface"],"depends":["libdep","plain"],"optdepends":["helper"],)"
         R"("conflicts":["full-git"],"replaces":["full-old"],"download_size":50000,)"
         R"("installed_size":150000,"packager":"Bob Builder <bob@example.org>",)"
         R"("architecture":"x86_64","build_date":1695000000,"repository":"core"})"},
        {{"sync-info", "sparse", "extra"},
         R"({"name":"sparse","version":"0.1-1","description":null,"url":null,"licenses":[],)"
         R"("groups":[],"provides":[],"depends":[],"optdepends":[],"conflicts":[],"replaces":[],)"
         R"("download_size":0,"installed_size":0,"packager":null,"architecture":null,)"
         R"("build_date":0,"repository":"extra"})"},
    };
    for (const auto& c : cases) {
        const auto run = fixture::run_backend(system, c.operands);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.document + "\n") << label_of(c.operands);
        EXPECT_EQ(run.err, "");
    }
}

// Two kinds of failure are told apart: a name that breaks the naming rule is refused as an
// operand, and a well-formed name that no searched database holds is reported as not found.
TEST(SyncInfo, UnknownNamesAndRepositoriesAreNotFound)
{
    auto builder = system_with(details_installed(), details_repos());
    // ghost exists only in the specification of this repository. As its database was never
    // downloaded, naming the repository must not help and the answer is the ordinary not-found
    // message.
    builder.repo({.name = "unread",
                  .packages = {{.name = "ghost", .version = "1-1"}},
                  .state = SyncDbState::never_downloaded});
    const auto system = builder.build();
    // The reason is more than a label here: the loop reads its ending to decide which failure to
    // expect, so a row for an invalid name must end in "not a name".
    const struct {
        std::string name;
        std::string repo;
        std::string why;
    } cases[] = {
        {"dup", "nowhere", "no such repository"},
        {"dup", "all", "no word stands for every database"},
        {"dup", "Core", "repository names are case-sensitive"},
        {"dup", "local", "the local database is no sync database"},
        {"sparse", "core", "only extra holds it"},
        {"bare", "", "installed, in no repository"},
        {"DUP", "", "package names are case-sensitive"},
        {"core/dup", "", "no repository prefix in the name: not a name"},
        {"ghost", "", "only a database that was never downloaded holds it"},
        {"ghost", "unread", "only a database that was never downloaded holds it"},
        {"", "", "an empty name: not a name"},
        {"../../x", "../core", "paths: not a name"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> operands{"sync-info", c.name};
        if (!c.repo.empty())
            operands.push_back(c.repo);
        SCOPED_TRACE(c.why);
        if (c.why.ends_with("not a name")) {
            const std::string message = "invalid package name '" + c.name +
                                        "': a name is made of letters, digits and @ . _ + -";
            // Invalid names expect 2 as the exit code, like other wrong calls. The row with a path
            // in both operands gets the message about the name, so the name is judged before the
            // repository is looked at.
            expect_failure(system, operands, message, message, 2);
            continue;
        }
        // The message names only the package, so an unknown repository and a repository without
        // the package read the same to the user.
        const std::string message = "Package '" + c.name + "' not found in sync databases";
        expect_failure(system, operands, message, message);
    }
    // An empty repository operand is no repository.
    EXPECT_EQ(text_or(reply_of(system, {"sync-info", "dup", ""}).at("repository"), "null"), "core");
}

// Download sizes are the bytes still to fetch: the cache directory decides, as it does for
// pacman -Sp, whose %s is that number.
TEST(DownloadSize, CountsWhatTheCacheLacks)
{
    // Installed at 1-1 while the repository offers 2-1, so the same system serves both commands:
    // sync-info describes the offer and check-updates lists it as the one update.
    const PackageSpec installed{.name = "fetch", .version = "1-1"};
    const PackageSpec offered{
        .name = "fetch", .version = "2-1", .installed_size = 90000, .download_size = 50000};
    // The archive name expected when the package sets none of its own. The rows use it to place a
    // file that should count, or one that should not.
    const std::string file = "fetch-2-1-any.pkg.tar.zst";
    // A finished archive counts by being there, whatever its size, so even an empty one brings the
    // download to 0. A .part file is subtracted: 50000 less 20000 leaves 30000, and 60000 bytes
    // give 0 and not a negative number. A directory, another version or the default name beside a
    // custom one changes nothing.
    const struct {
        std::string label;
        std::string cache_entry; // "" for none; ends in '/' for a directory
        std::size_t bytes;
        std::optional<std::string> filename;
        std::int64_t expected;
    } cases[] = {
        {"empty cache", "", 0, std::nullopt, 50000},
        {"archive cached", file, 10, std::nullopt, 0},
        {"empty archive cached", file, 0, std::nullopt, 0},
        {"partial download", file + ".part", 20000, std::nullopt, 30000},
        {"partial download larger than the archive", file + ".part", 60000, std::nullopt, 0},
        {"a directory of that name", file + "/", 0, std::nullopt, 50000},
        {"another version cached", "fetch-1-1-any.pkg.tar.zst", 10, std::nullopt, 50000},
        {"own file name, cached", "custom-name.pkg.tar.xz", 10, "custom-name.pkg.tar.xz", 0},
        {"own file name, default name cached", file, 10, "custom-name.pkg.tar.xz", 50000},
    };
    for (const auto& c : cases) {
        PackageSpec package = offered;
        package.filename = c.filename;
        // Each case builds a new system, so a file cached for one row cannot lower the size in the
        // next.
        const auto system =
            system_with({installed}, {{.name = "core", .packages = {package}}}).build();
        if (!c.cache_entry.empty() && c.cache_entry.back() == '/') {
            std::filesystem::create_directories(system.cache_dir() / c.cache_entry);
        } else if (!c.cache_entry.empty()) {
            // The stream is a temporary, destroyed at the end of the statement, which flushes and
            // closes the file before either program looks at it. With 0 bytes the file is still
            // created.
            std::ofstream(system.cache_dir() / c.cache_entry) << std::string(c.bytes, 'z');
        }

        const auto pacman = fixture::run_pacman(system, {"-Sp", "--print-format", "%s", "fetch"});
        ASSERT_EQ(pacman.exit_code, 0) << pacman.err;
        // pacman is held to the same fixed number as the program, so a wrong expectation in the
        // table shows up here and not as a fault of the program.
        EXPECT_EQ(fixture::lines_of(pacman.out),
                  std::vector<std::string>{std::to_string(c.expected)})
            << c.label;
        EXPECT_EQ(signed_of(reply_of(system, {"sync-info", "fetch"}).at("download_size")),
                  c.expected)
            << c.label;
        // Update checks must report the same bytes as sync-info, since a user may see both numbers
        // for one package. The array is copied out of the temporary reply.
        const auto updates = reply_of(system, {"check-updates"}).at("updates").as_array();
        // Exactly one update is required before element 0 is read below.
        ASSERT_EQ(updates.size(), 1u) << c.label;
        EXPECT_EQ(signed_of(updates[0].at("download_size")), c.expected) << c.label;
    }
}

} // namespace
} // namespace larkspur
