// The command front end as the front end meets it: words, exit statuses and the error protocol.

#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace larkspur {
namespace {

// One installed package and no repository, so there is nothing to update and check-updates has an
// empty answer.
fixture::System small_system()
{
    return fixture::SystemBuilder().installed({.name = "a", .version = "1-1"}).build();
}

TEST(Dispatch, UsageErrorsExitWithTwoAndOneErrorDocument)
{
    const auto system = small_system();
    const struct {
        std::vector<std::string> operands;
        std::string message;
    } cases[] = {
        {{}, "missing command (try 'larkspur-backend help')"},
        {{"frobnicate"}, "unknown command 'frobnicate' (try 'larkspur-backend help')"},
        {{"List-Installed"}, "unknown command 'List-Installed' (try 'larkspur-backend help')"},
        {{""}, "unknown command '' (try 'larkspur-backend help')"},
        {{"package-info"}, "missing operand: package name"},
        {{"sync-info"}, "missing operand: package name"},
        {{"search"}, "missing operand: search query"},
        {{"unknown\"\n\xFF"},
         "unknown command 'unknown\\\"\\n\xEF\xBF\xBD' (try 'larkspur-backend help')"},
        {{"\x1b[2J\r"}, "unknown command '\\u001b[2J\\r' (try 'larkspur-backend help')"},
    };
    for (const auto& c : cases) {
        const auto run = fixture::run_backend(system, c.operands);
        EXPECT_EQ(run.exit_code, 2);
        // The whole of standard output is compared, so nothing may come before or after the one
        // document.
        EXPECT_EQ(run.out, "{\"error\":\"" + c.message + "\"}\n");
    }
    // Standard error's copy is the same text, escaped alike but for quotes and backslashes: one
    // line, nothing raw for a terminal.
    EXPECT_EQ(fixture::run_backend(system, {"\x1b[2J\r\n\"\\\xFF"}).err,
              "larkspur-backend: unknown command '\\u001b[2J\\r\\n\"\\\xEF\xBF\xBD' (try "
              "'larkspur-backend help')\n");
    const auto run = fixture::run_backend(system, {"search"});
    EXPECT_EQ(run.err, "larkspur-backend: missing operand: search query\n");
}

TEST(Dispatch, HelpListsTheCommandsAndExitsZero)
{
    const auto run = fixture::run_backend(small_system(), {"help"});
    EXPECT_EQ(run.exit_code, 0);
    // The two blanks tie each word to an indented entry of the list; a mention in running text
    // after a single blank does not count.
    for (const char* word :
         {"list-installed", "package-info", "search", "sync-info", "check-updates", "list-orphans"})
        EXPECT_NE(run.out.find(std::string("  ") + word), std::string::npos) << word;
}

// An operand after those a command takes (its row's operands, as version lists them) is a usage
// error naming it, before anything is read: every command of the table, the streamed ones too,
// and an empty operand as well. What the command itself would make of the others does not
// matter, nor does the settings file.
TEST(Dispatch, AnOperandBeyondThoseACommandTakesIsAUsageError)
{
    const auto system = small_system();
    const auto version = fixture::run_backend(system, {"version"});
    ASSERT_EQ(version.exit_code, 0) << version.err;
    fixture::write_file(system.settings_file(), "{not json");
    const auto listed = fixture::parse_object(version.out);
    std::size_t commands = 0;
    for (const auto& item : listed.at("commands").as_array()) {
        const std::string word(item.at("word").as_string());
        const std::string synopsis(item.at("operands").as_string());
        std::vector<std::string> operands{word};
        std::istringstream words(synopsis);
        for (std::string operand; words >> operand;)
            operands.push_back("x");
        for (const std::string stray : {"surplus", ""}) {
            SCOPED_TRACE(word + " " + synopsis + " + '" + stray + "'");
            operands.push_back(stray);
            const auto run = fixture::run_backend(system, operands);
            EXPECT_EQ(run.exit_code, 2);
            EXPECT_EQ(run.out, "{\"error\":\"unexpected operand '" + stray + "'\"}\n");
            EXPECT_EQ(run.err, "larkspur-backend: unexpected operand '" + stray + "'\n");
            operands.pop_back();
        }
        ++commands;
    }
    EXPECT_GT(commands, 60u);

    // remove-orphans takes its plan first when "all" is not: then nothing after it.
    const std::string plan(64, '0');
    const struct {
        std::vector<std::string> operands;
        std::string stray;
    } shifted[] = {
        {{"remove-orphans", plan, "all"}, "all"},
        {{"remove-orphans", "", plan}, plan},
    };
    for (const auto& c : shifted) {
        const auto run = fixture::run_backend(system, c.operands);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "{\"error\":\"unexpected operand '" + c.stray + "'\"}\n");
    }
}

TEST(Settings, BrokenSettingsFileIsAnErrorThatNamesIt)
{
    const auto system = small_system();
    // Each cause is only the start of what follows the prefix, so the JSON parser's own wording
    // after "invalid JSON: " is not pinned. In the list row the key does hold a list, and it is
    // the element 1 that makes it wrong.
    const struct {
        std::string contents;
        std::string cause;
    } cases[] = {
        {"{not json", "invalid JSON: "},
        {"[1,2]", "expected a JSON object"},
        {R"({"pacman_conf": 7})", "key 'pacman_conf': expected a string"},
        {R"({"ignored_packages": ["a", 1]})", "key 'ignored_packages': expected a list of strings"},
        {R"({"http_timeout_seconds": "20"})", "key 'http_timeout_seconds': expected an integer"},
    };
    for (const auto& c : cases) {
        fixture::write_file(system.settings_file(), c.contents);
        const auto run = fixture::run_backend(system, {"list-installed"});
        EXPECT_EQ(run.exit_code, 1);
        const auto message = std::string(fixture::parse_object(run.out).at("error").as_string());
        const std::string prefix =
            "reading settings file '" + system.settings_file().string() + "': ";
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(message.rfind(prefix + c.cause, 0), 0u) << message;
    }
}

TEST(Settings, OperandChecksComeBeforeTheSettingsFile)
{
    const auto system = small_system();
    // Broken on purpose for all rows: a command that read its settings first would report invalid
    // JSON in place of the operand error expected here.
    fixture::write_file(system.settings_file(), "{not json");
    // The statuses differ although all three fail early: a missing operand is a usage error with
    // status 2, while a query or limit that fails validation gives 1.
    const struct {
        std::vector<std::string> operands;
        int exit_code;
        std::string out;
    } cases[] = {
        {{"package-info"}, 2, "{\"error\":\"missing operand: package name\"}\n"},
        {{"search", "a\tb"},
         1,
         "{\"error\":\"search query must not contain control characters\"}\n"},
        {{"list-installed", "0", "0"}, 1, "{\"error\":\"limit must be between 1 and 1000\"}\n"},
    };
    for (const auto& c : cases) {
        const auto run = fixture::run_backend(system, c.operands);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.operands[0];
        EXPECT_EQ(run.out, c.out);
    }
}

TEST(Settings, MissingFileMeansDefaults)
{
    // The default pacman.conf path is /etc/pacman.conf: on a machine without one, the error
    // says that it was the one looked for.
    const auto run = fixture::run_process({LARKSPUR_BACKEND_PATH, "list-installed"},
                                          {{"LARKSPUR_CONFIG", "/nonexistent/settings.json"}});
    // With defaults the program reads the machine's own configuration, so the expected result
    // depends on the host. Where the file exists, only the "packages" key is looked for, as the
    // list itself cannot be known.
    if (std::filesystem::exists("/etc/pacman.conf")) {
        EXPECT_NE(run.out.find("\"packages\""), std::string::npos) << run.out;
    } else {
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.out.find("reading pacman configuration '/etc/pacman.conf'"),
                  std::string::npos)
            << run.out;
    }
}

} // namespace
} // namespace larkspur
