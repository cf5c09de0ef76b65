// The installed packages' queries end to end, the listing and package-info: the real program
// against fixture systems, with pacman as the oracle where it answers the same question.

#include "alpm/compat.hpp"
#include "fixture.hpp"
#include "json_check.hpp"
#include "pacman_output.hpp"
#include "query_check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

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

// The values overlap in ways the cases below depend on. bash and mytool tie at size 9000, glibc
// and zlib tie at install date 1700000100, and python has neither a description nor an install
// date. bash is in both repositories with different versions, and mytool is in neither. Changing a
// value here can change the expected order or counts of several tests.
fixture::SystemBuilder listing_system()
{
    fixture::SystemBuilder builder;
    builder
        .installed({.name = "bash",
                    .version = "5.2.026-2",
                    .description = "The GNU Bourne Again shell",
                    .installed_size = 9000,
                    .install_date = 1700000300})
        .installed({.name = "glibc",
                    .version = "2.39-1",
                    .description = "GNU C Library",
                    .installed_size = 50000,
                    .install_date = 1700000100,
                    .reason = Reason::dependency})
        .installed({.name = "mytool",
                    .version = "0.1-1",
                    .description = "Built here, LIBRARY-free",
                    .installed_size = 9000,
                    .install_date = 1700000200})
        .installed({.name = "python",
                    .version = "3.12.1-1",
                    .installed_size = 70000,
                    .reason = Reason::dependency})
        .installed({.name = "zlib",
                    .version = "1:1.3.1-1",
                    .description = "Compression library",
                    .installed_size = 300,
                    .install_date = 1700000100,
                    .reason = Reason::dependency})
        .repo({.name = "core",
               .packages = {{.name = "bash", .version = "5.2.026-2"},
                            {.name = "glibc", .version = "2.39-1"},
                            {.name = "zlib", .version = "1:1.3.1-1"}}})
        .repo({.name = "extra",
               .packages = {{.name = "bash", .version = "5.2.026-3"},
                            {.name = "python", .version = "3.12.1-1"}}});
    // The builder is returned unbuilt so that a test can still add repositories or settings before
    // calling build().
    return builder;
}

// One run of the program: the operands that follow the command name, the package names expected on
// the page in order, and the three counts.
struct ListingCase {
    std::vector<std::string> operands;
    std::vector<std::string> names;
    // total counts what passes all the filters, before paging. The other two follow the search and
    // repository filters but not the reason filter, so they need not add up to total: "dependency"
    // within "core" gives total 2, yet 1 explicit (bash) and 2 dependency (glibc, zlib).
    std::size_t total, total_explicit, total_dependency;
};

// Operands are positional, so an empty string holds the place of one that is not used. Values
// match in exact case: "Dependency" filters nothing, "DESC" sorts ascending, and "Name" leaves the
// database order even with "desc". An unknown repository is different, as it matches no package
// and gives an empty page with zero counts.
TEST(ListInstalled, FiltersCountsSortsAndPages)
{
    const auto system = listing_system().build();
    // An offset at or past the end gives an empty page while the counts stay at 5. The largest
    // 64-bit offset with limit 1000 guards the arithmetic: a plain sum would wrap round to 999. In
    // the "-1", "+2" case the offset falls back to 0 but the limit is read as 2. Descending is not
    // the ascending list reversed: by date, glibc stays ahead of zlib both ways because they tie.
    const ListingCase cases[] = {
        {{}, {"bash", "glibc", "mytool", "python", "zlib"}, 5, 2, 3},
        {{"0", "2"}, {"bash", "glibc"}, 5, 2, 3},
        {{"4", "2"}, {"zlib"}, 5, 2, 3},
        {{"5", "2"}, {}, 5, 2, 3},
        {{"18446744073709551615", "1000"}, {}, 5, 2, 3},
        {{"-1", "+2"}, {"bash", "glibc"}, 5, 2, 3}, // a count that does not parse is the default
        // The search text is lower-cased too, and descriptions match in any case.
        {{"0", "50", "LIB"}, {"glibc", "mytool", "zlib"}, 3, 1, 2},
        {{"0", "50", "all"}, {}, 0, 0, 0}, // "all" is searched for literally
        {{"0", "50", "", "dependency"}, {"glibc", "python", "zlib"}, 3, 2, 3},
        {{"0", "50", "", "explicit"}, {"bash", "mytool"}, 2, 2, 3},
        {{"0", "50", "", "all"}, {"bash", "glibc", "mytool", "python", "zlib"}, 5, 2, 3},
        {{"0", "50", "", "Dependency"}, {"bash", "glibc", "mytool", "python", "zlib"}, 5, 2, 3},
        {{"0", "50", "", "", "core"}, {"bash", "glibc", "zlib"}, 3, 1, 2},
        {{"0", "50", "", "", "extra"}, {"python"}, 1, 0, 1}, // bash is in core first
        {{"0", "50", "", "", "local"}, {"mytool"}, 1, 1, 0},
        {{"0", "50", "", "", "all"}, {"bash", "glibc", "mytool", "python", "zlib"}, 5, 2, 3},
        {{"0", "50", "", "", "ALL"}, {}, 0, 0, 0},
        {{"0", "50", "", "", "Core"}, {}, 0, 0, 0},
        {{"0", "50", "", "dependency", "core"}, {"glibc", "zlib"}, 2, 1, 2},
        // Equal keys keep the database order in both directions.
        {{"0", "50", "", "", "", "size"}, {"zlib", "bash", "mytool", "glibc", "python"}, 5, 2, 3},
        {{"0", "50", "", "", "", "size", "desc"},
         {"python", "glibc", "bash", "mytool", "zlib"},
         5,
         2,
         3},
        // A missing install date comes before every date.
        {{"0", "50", "", "", "", "date"}, {"python", "glibc", "zlib", "mytool", "bash"}, 5, 2, 3},
        {{"0", "50", "", "", "", "date", "desc"},
         {"bash", "mytool", "glibc", "zlib", "python"},
         5,
         2,
         3},
        {{"0", "50", "", "", "", "name", "desc"},
         {"zlib", "python", "mytool", "glibc", "bash"},
         5,
         2,
         3},
        {{"0", "50", "", "", "", "name", "DESC"},
         {"bash", "glibc", "mytool", "python", "zlib"},
         5,
         2,
         3},
        {{"0", "50", "", "", "", "Name", "desc"},
         {"bash", "glibc", "mytool", "python", "zlib"},
         5,
         2,
         3},
        {{"1", "2", "", "", "", "size", "desc"}, {"glibc", "bash"}, 5, 2, 3},
    };
    // A failed run stops the whole test, since there is no document to look into. The comparisons
    // after it only record their failure, so the remaining cases still run.
    for (const auto& c : cases) {
        std::vector<std::string> operands{"list-installed"};
        operands.insert(operands.end(), c.operands.begin(), c.operands.end());
        const auto run = fixture::run_backend(system, operands);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const auto document = fixture::parse_object(run.out);
        std::string label;
        // Quotes around each operand keep the empty ones visible in a failure message, where they
        // show up as ''.
        for (const auto& operand : c.operands)
            label += "'" + operand + "' ";
        EXPECT_EQ(fixture::field_of_each(document, "packages", "name"), c.names) << label;
        // The parser stores small numbers as signed integers, so to_number converts where
        // as_uint64 would throw.
        EXPECT_EQ(document.at("total").to_number<std::uint64_t>(), c.total) << label;
        EXPECT_EQ(document.at("total_explicit").to_number<std::uint64_t>(), c.total_explicit)
            << label;
        EXPECT_EQ(document.at("total_dependency").to_number<std::uint64_t>(), c.total_dependency)
            << label;
    }
}

// Compares the output byte for byte, which also fixes the order of the fields, null for a missing
// description, date or repository, and the newline at the end. Offset 2 and limit 3 skip bash and
// glibc, yet the totals and the repository list still describe all five packages.
TEST(ListInstalled, WholeDocument)
{
    const auto system = listing_system().build();
    const auto run = fixture::run_backend(system, {"list-installed", "2", "3"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(
        run.out,
        R"({"packages":[)"
        R"({"name":"mytool","version":"0.1-1","description":"Built here, LIBRARY-free","installed_size":9000,"install_date":1700000200,"reason":"explicit","repository":null},)"
        R"({"name":"python","version":"3.12.1-1","description":null,"installed_size":70000,"install_date":null,"reason":"dependency","repository":"extra"},)"
        R"({"name":"zlib","version":"1:1.3.1-1","description":"Compression library","installed_size":300,"install_date":1700000100,"reason":"dependency","repository":"core"}],)"
        R"("total":5,"total_explicit":2,"total_dependency":3,"repositories":["core","extra","local"],"warnings":[]})"
        "\n");
    EXPECT_EQ(run.err, "");
}

// pacman -Q, -Qe, -Qd and -Qm answer the same questions as the listing and its filters.
TEST(ListInstalled, AgreesWithPacman)
{
    const auto system = listing_system().build();
    // These operands come after "0" and "1000", so the first is the search text, the second the
    // reason filter and the third the repository filter. The empty strings keep the later ones in
    // their places.
    const struct {
        std::vector<std::string> operands;
        std::string pacman_flag;
    } cases[] = {
        {{}, "-Q"},
        {{"", "explicit"}, "-Qe"},
        {{"", "dependency"}, "-Qd"},
        {{"", "", "local"}, "-Qm"},
    };
    for (const auto& c : cases) {
        // 1000 is the largest limit accepted, and it puts the whole answer on one page to compare
        // with pacman's unpaged output.
        std::vector<std::string> operands{"list-installed", "0", "1000"};
        operands.insert(operands.end(), c.operands.begin(), c.operands.end());
        const auto ours = fixture::run_backend(system, operands);
        ASSERT_EQ(ours.exit_code, 0) << ours.err;
        const auto document = fixture::parse_object(ours.out);
        std::vector<std::string> lines;
        // Rebuilds pacman's "name version" lines, for example "bash 5.2.026-2". The vectors are
        // compared in order, so the listing's default order has to match pacman's as well as its
        // contents.
        for (const auto& package : document.at("packages").as_array())
            lines.push_back(std::string(package.at("name").as_string()) + " " +
                            std::string(package.at("version").as_string()));
        const auto pacman = fixture::run_pacman(system, {c.pacman_flag});
        ASSERT_EQ(pacman.exit_code, 0) << pacman.err;
        EXPECT_EQ(lines, fixture::lines_of(pacman.out)) << c.pacman_flag;
    }
}

// With no repositories configured, "local" is still offered as a repository name, while the
// packages themselves carry null. "local" is the filter's word for packages that have no
// repository, not a value found in the repository field.
TEST(ListInstalled, WithoutSyncDatabasesEverythingIsLocal)
{
    const auto system =
        fixture::SystemBuilder()
            .installed({.name = "a", .version = "1-1"})
            .installed({.name = "b", .version = "1-1", .reason = Reason::dependency})
            .build();
    const auto run = fixture::run_backend(system, {"list-installed"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto document = fixture::parse_object(run.out);
    EXPECT_EQ(document.at("repositories"), boost::json::parse(R"(["local"])"));
    EXPECT_EQ(fixture::field_of_each(document, "packages", "repository"),
              (std::vector<std::string>{"null", "null"}));
}

TEST(ListInstalled, UnreadableSyncDatabasesAreWarningsNotFailures)
{
    // Adds three repositories to the usual core and extra. The unreadable ones hold python and
    // mytool at version 9-1, so a listing that used their contents would give mytool a repository.
    // The one named "empty" can be read and just has no packages, so it must not cause a warning.
    const auto system = listing_system()
                            .repo({.name = "never",
                                   .packages = {{.name = "python", .version = "9-1"}},
                                   .state = SyncDbState::never_downloaded})
                            .repo({.name = "broken",
                                   .packages = {{.name = "mytool", .version = "9-1"}},
                                   .state = SyncDbState::corrupt})
                            .repo({.name = "empty"})
                            .build();
    const auto run =
        fixture::run_backend(system, {"list-installed", "0", "50", "", "", "", "name"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto document = fixture::parse_object(run.out);
    // In name order these are bash, glibc, mytool, python and zlib. mytool stays null although
    // "broken" was given it, and python still comes from extra.
    EXPECT_EQ(fixture::field_of_each(document, "packages", "repository"),
              (std::vector<std::string>{"core", "core", "null", "extra", "core"}));
    // Unreadable repositories are named as well, and the list is sorted as a whole: "local" takes
    // its alphabetical place before "never" and is not simply put last.
    EXPECT_EQ(document.at("repositories"),
              boost::json::parse(R"(["broken","core","empty","extra","local","never"])"));
    const auto& warnings = document.at("warnings").as_array();
    // The size is asserted because the next checks index into the array. The warnings come in the
    // order the repositories were added, "never" before "broken", unlike the sorted list above.
    ASSERT_EQ(warnings.size(), 2u) << run.out;
    EXPECT_NE(std::string(warnings[0].as_string())
                  .find("sync database 'never' has never been downloaded"),
              std::string::npos);
    // Only the fixed part is checked. The reason after the colon is left open.
    EXPECT_NE(std::string(warnings[1].as_string()).find("sync database 'broken' cannot be read: "),
              std::string::npos);
}

TEST(ListInstalled, BadPagingFailsBeforeAnyDatabaseIsOpened)
{
    // The settings point at a pacman.conf that does not exist: only the paging check can answer.
    const auto system =
        listing_system().setting("pacman_conf", "\"/nonexistent/pacman.conf\"").build();
    // 0 and 1001 lie just outside the accepted range. The third value is the largest 64-bit
    // number: it parses, so it has to be refused as too large and must not fall back to the
    // default as unreadable text does.
    for (const char* limit : {"0", "1001", "18446744073709551615"}) {
        const auto run = fixture::run_backend(system, {"list-installed", "0", limit});
        EXPECT_EQ(run.exit_code, 1);
        // A failure is reported twice: as a JSON object on standard output for the caller, and as
        // a line with the program's name on standard error.
        EXPECT_EQ(run.out, "{\"error\":\"limit must be between 1 and 1000\"}\n");
        EXPECT_EQ(run.err, "larkspur-backend: limit must be between 1 and 1000\n");
    }
}

// Puts each of six odd texts into each of the seven operand positions, 42 runs in all. None of
// them reads as a number, so as offset or limit they fall back to the defaults and do not trip the
// range check. Elsewhere they match nothing or are ignored, so success is expected every time.
TEST(ListInstalled, OddOperandsNeverCrash)
{
    const auto system = listing_system().build();
    // The longest single argument Linux passes: 128 kB with its terminating zero.
    const std::string huge(128 * 1024 - 1, 'x');
    const std::vector<std::string> odd = {"\x01\x02\t\n", "\xFF\xFE", huge, "-",
                                          "$(rm -rf /)",  "../../x"};
    for (const auto& text : odd) {
        for (std::size_t position = 0; position < 7; ++position) {
            // The base operands are a valid request with the unused positions empty, so one run
            // tests one odd text in one place.
            std::vector<std::string> operands{"list-installed", "0", "50", "", "", "", "", ""};
            // Index 0 is the command name, so position 0 is the offset and position 6 the sort
            // direction.
            operands[1 + position] = text;
            const auto run = fixture::run_backend(system, operands);
            ASSERT_EQ(run.exit_code, 0) << position << ": " << run.err;
            // The bytes FF and FE are not valid UTF-8, so this also checks that the output remains
            // valid JSON when such text comes in.
            EXPECT_NO_THROW(fixture::parse_object(run.out));
        }
    }
}

// Five setups fail at one of two steps, reading pacman.conf or initialising libalpm, and the
// message must begin with the step that failed. Each system is built whole and then damaged on
// disk, except the one whose settings name a missing file.
TEST(ListInstalled, ConfigurationFailuresNameTheStepAndPrintNothingElse)
{
    auto broken_conf = listing_system().build();
    {
        // The temporary stream is closed at the end of the statement, so the added lines are on
        // disk before the program reads them.
        std::ofstream(broken_conf.pacman_conf(), std::ios::app) << "\n[core]\nSigLevel = Bogus\n";
    }
    auto no_dbpath = listing_system().build();
    // The configuration still names this directory, so only the path it points to is missing.
    std::filesystem::remove_all(no_dbpath.db_path());
    const auto missing_conf =
        listing_system().setting("pacman_conf", "\"/nonexistent/pacman.conf\"").build();
    // Read as an empty file, it would list an empty system with success.
    const auto conf_directory = listing_system().build();
    // The file has to go first, because a directory cannot be created over an existing file.
    std::filesystem::remove(conf_directory.pacman_conf());
    std::filesystem::create_directory(conf_directory.pacman_conf());

    // A database path that is a file: pacman 7.1 resolves it (realpath takes files as well),
    // and libalpm refuses it.
    const auto dbpath_file = listing_system().build();
    {
        std::ifstream in(dbpath_file.pacman_conf());
        std::string text(std::istreambuf_iterator<char>(in), {});
        // This has to match the line as the fixture writes it, including the slash at the end. If
        // the fixture's format changes, the assertion below stops the test, where replace would
        // throw on a position that was not found.
        const std::string line = "DBPath = " + dbpath_file.db_path().string() + "/\n";
        ASSERT_NE(text.find(line), std::string::npos) << text;
        // The new path has no slash at the end. With one, realpath would reject a plain file, and
        // on pacman 7.1 the failure would come from reading the configuration and not from
        // libalpm.
        text.replace(text.find(line), line.size(),
                     "DBPath = " + (dbpath_file.root() / "db-file").string() + "\n");
        std::ofstream(dbpath_file.pacman_conf(), std::ios::trunc) << text;
        std::ofstream(dbpath_file.root() / "db-file") << "not a directory\n";
    }

    // Messages about this file spell its path twice, once in the step and once in front of the
    // cause, so the path is kept for both uses.
    const std::string no_dbpath_conf = no_dbpath.pacman_conf().string();
    const std::string directory_conf = conf_directory.pacman_conf().string();
    const struct {
        const fixture::System* system;
        // Only the start is compared, since what follows can be wording from the library or a line
        // number.
        std::string message_start;
    } cases[] = {
        {&broken_conf,
         "reading pacman configuration '" + broken_conf.pacman_conf().string() + "': "},
        {&missing_conf, "reading pacman configuration '/nonexistent/pacman.conf': "},
        {&conf_directory, "reading pacman configuration '" + directory_conf +
                              "': " + directory_conf + ": cannot read the file: it is a directory"},
        // pacman 7.1 resolves DBPath while it reads the file; earlier releases leave a missing
        // one to libalpm.
        {&no_dbpath, alpm_compat::conf::k_resolves_paths
                         ? "reading pacman configuration '" + no_dbpath_conf +
                               "': " + no_dbpath_conf + ", line "
                         : "initialising libalpm (root '"},
        {&dbpath_file, "initialising libalpm (root '"},
    };
    for (const auto& c : cases) {
        const auto run = fixture::run_backend(*c.system, {"list-installed"});
        EXPECT_EQ(run.exit_code, 1);
        const auto document = fixture::parse_object(run.out);
        // The error must be the only field, so no partial listing comes with it.
        ASSERT_EQ(document.size(), 1u);
        const std::string message(document.at("error").as_string());
        // rfind with position 0 can match only at the very start, which makes this a starts-with
        // test.
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
        // Standard error must carry the full message, including the part the prefix check leaves
        // open.
        EXPECT_EQ(run.err, "larkspur-backend: " + message + "\n");
    }
}

TEST(PackageInfo, AgreesWithPacman)
{
    const auto system = details_system();
    const struct {
        std::string name;
        // This is compared with the value written here and not with pacman's output.
        std::string repository; // "null" for none
    } cases[] = {
        {"full", "core"},   {"bare", "null"},   {"libdep", "core"},
        {"plain", "extra"}, {"helper", "null"},
    };
    // Translates our validation words into the ones pacman prints, so the two lists can be
    // compared directly.
    const std::map<std::string, std::string> validation_words = {{"NONE", "None"},
                                                                 {"MD5SUM", "MD5 Sum"},
                                                                 {"SHA256SUM", "SHA-256 Sum"},
                                                                 {"SIGNATURE", "Signature"}};
    for (const auto& c : cases) {
        const auto ours = reply_of(system, {"package-info", c.name});
        const auto pacman = fixture::run_pacman(system, {"-Qi", c.name});
        ASSERT_EQ(pacman.exit_code, 0) << pacman.err;
        const auto records = pacman_records(pacman.out);
        // Exactly one record is required before front() is used, and a second one would mean that
        // the query matched more than the name.
        ASSERT_EQ(records.size(), 1u) << pacman.out;
        const auto& record = records.front();

        expect_common_fields_match(ours, record, c.name);
        // Our size is a plain byte count, so it is put into pacman's printed form before the
        // comparison.
        EXPECT_EQ(pacman_size(signed_of(ours.at("installed_size"))),
                  pacman_value(record, "Installed Size"))
            << c.name;
        const auto& install_date = ours.at("install_date");
        // A null date is passed on as 0, which is what libalpm gives when no install date is
        // recorded. The bare package takes this path.
        EXPECT_EQ(pacman_date(install_date.is_null() ? 0 : signed_of(install_date)),
                  pacman_value(record, "Install Date"))
            << c.name;
        const std::string reason(ours.at("reason").as_string());
        // Without this check the conditional below would treat any unexpected word as "dependency"
        // and could pass by accident.
        EXPECT_TRUE(reason == "explicit" || reason == "dependency") << reason;
        EXPECT_EQ(reason == "explicit" ? "Explicitly installed"
                                       : "Installed as a dependency for another package",
                  pacman_value(record, "Install Reason"))
            << c.name;
        std::vector<std::string> validated;
        // A word missing from the map becomes "unknown word ...", so the comparison fails and
        // shows the word, where at() alone would throw.
        for (const auto& word : strings_of(ours.at("validation")))
            validated.push_back(validation_words.count(word) ? validation_words.at(word)
                                                             : "unknown word " + word);
        // pacman prints "Unknown" when no validation is recorded, while our list is simply empty.
        // So bare compares as "Unknown", and full as "SHA-256 Sum" and "Signature".
        if (validated.empty())
            validated.emplace_back("Unknown");
        EXPECT_EQ(validated, pacman_items(record, "Validated By")) << c.name;
        EXPECT_EQ(text_or(ours.at("repository"), "null"), c.repository) << c.name;
    }
}

// Two extremes compared byte for byte: a package with every field filled and one with almost none.
// Missing texts become null, missing lists become [], and a missing install date is null, but a
// missing build date or size is written as 0. A client that reads these documents relies on those
// differences.
TEST(PackageInfo, WholeDocuments)
{
    const auto system = details_system();
    const struct {
        std::string name;
        std::string document;
    } cases[] = {
        {"full",
         R"({"name":"full","version":"2:1.4.2-3","description":"A package with every field",)"
         R"("url":"https://full.example.org/","licenses":["GPL-2.0-or-later","MIT"],)"
         R"("groups":["tools","base-devel"],"provides":["full-iface","fullish"],)"
         R"("depends":["libdep","plain","iface"],"optdepends":["helper","other","bare"],)"
         R"("conflicts":["full-git"],"replaces":["full-old"],"installed_size":123456,)"
         R"("packager":"Ann Example <ann@example.org>","architecture":"x86_64",)"
         R"("build_date":1690000000,"install_date":1700000000,"reason":"explicit",)"
         R"("validation":["SHA256SUM","SIGNATURE"],"repository":"core"})"},
        {"bare",
         R"({"name":"bare","version":"1-1","description":null,"url":null,"licenses":[],)"
         R"("groups":[],"provides":[],"depends":[],"optdepends":[],"conflicts":[],"replaces":[],)"
         R"("installed_size":0,"packager":null,"architecture":null,"build_date":0,)"
         R"("install_date":null,"reason":"dependency","validation":[],"repository":null})"},
    };
    for (const auto& c : cases) {
        const auto run = fixture::run_backend(system, {"package-info", c.name});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.document + "\n") << c.name;
        EXPECT_EQ(run.err, "");
    }
}

// A name is looked up as it is; a text that cannot be a package name is a usage error.
TEST(PackageInfo, UnknownNamesAreNotFound)
{
    const auto system = details_system();
    // 102400 letters form a well-formed name, so this reaches the lookup, and it stays below the
    // 128 kB that Linux allows for one argument.
    const std::string huge(100 * 1024, 'x');
    const struct {
        std::string name;
        // Differs from the name only where JSON needs it: a quote and a backslash are escaped, and
        // each byte that is not valid UTF-8 becomes the replacement character EF BF BD. FF FE
        // therefore turns into two of them.
        std::string json_name; // how the reply spells it
        // Chooses the expected failure: a well-formed name is looked up and not found, while any
        // other text is refused before the lookup with a different message.
        bool is_name;
    } cases[] = {
        {"", "", false},
        {"missing", "missing", true},
        {"FULL", "FULL", true},                      // names are case-sensitive
        {"full-2:1.4.2-3", "full-2:1.4.2-3", false}, // the database entry's directory name
        {"sparse", "sparse", true},                  // in a repository, not installed
        {"fullish", "fullish", true},                // provided, not a package name
        {"local/full", "local/full", false},
        {"../../x", "../../x", false},
        {"$(rm -rf /); `id` | \"q\" \\ *", R"($(rm -rf /); `id` | \"q\" \\ *)", false},
        {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
        {huge, huge, true},
    };
    // Begins with the quote that closes the name, as it is appended straight after it:
    // 'local/full' is followed by the colon and the rule.
    const std::string rule = "': a name is made of letters, digits and @ . _ + -";
    for (const auto& c : cases) {
        if (c.is_name)
            expect_failure(system, {"package-info", c.name}, "Package '" + c.name + "' not found",
                           "Package '" + c.json_name + "' not found");
        else
            expect_failure(system, {"package-info", c.name},
                           "invalid package name '" + c.name + rule,
                           "invalid package name '" + c.json_name + rule, 2);
    }
}

} // namespace
} // namespace larkspur
