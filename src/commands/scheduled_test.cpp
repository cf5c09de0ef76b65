// The scheduled-run log read back: every field unchanged, newest first, paged; a missing log
// is no runs, a damaged line a warning.

#include "scheduled.hpp"

#include "core/json_write.hpp"
#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

// Gives a test a Settings whose scheduled_log names a file in a temporary directory. Nothing here
// creates that file until write() is called, so a test that reads first meets the missing-log
// case.
class RunLogFile {
public:
    RunLogFile() { m_settings.scheduled_log = (m_dir.path() / "scheduled-runs.jsonl").string(); }

    void write(std::string_view text) const { fixture::write_file(m_settings.scheduled_log, text); }
    const Settings& settings() const { return m_settings; }
    const fs::path& dir() const { return m_dir.path(); }

    // Calls scheduled_runs in this process, by default for the 50 newest runs. A failed read is
    // reported and then gives an empty response, since a function that returns a value cannot use
    // ASSERT_TRUE to stop the test.
    ScheduledRunsResponse runs(std::uint64_t offset = 0, std::uint64_t limit = 50) const
    {
        auto response = scheduled_runs(m_settings, offset, limit);
        // gtest evaluates the streamed text just when the expectation fails, so error() is not
        // called on a response that holds a value, which would be undefined.
        EXPECT_TRUE(response) << response.error().message;
        return response ? *response : ScheduledRunsResponse{};
    }

private:
    fixture::TempDir m_dir;
    Settings m_settings;
};

std::vector<std::string> timestamps_of(const ScheduledRunsResponse& response)
{
    std::vector<std::string> out;
    for (const auto& run : response.runs)
        out.push_back(run.timestamp);
    return out;
}

TEST(ScheduledRuns, EveryFieldReachesTheReplyUnchanged)
{
    const RunLogFile log;
    // The line a writer makes from a ScheduledRunEntry is the line the reader takes back.
    const ScheduledRunEntry failed{
        .timestamp = "2024-03-01T04:00:00+0100",
        .mode = "upgrade",
        .success = false,
        .packages_checked = 18446744073709551615ULL,
        .packages_upgraded = 0,
        .error = "failed to commit transaction (conflicting files)",
        .details = {"foo: /usr/bin/foo exists in filesystem", "caf\xc3\xa9 \"quoted\"\ttab"},
    };
    // The largest 64-bit unsigned count would change if it passed through a signed or
    // floating-point number on the way. The two-byte UTF-8 character, the quotes and the tab in
    // the details have to survive escaping and parsing.
    const std::string written = json::to_json(failed);
    log.write(
        R"({"timestamp":"2024-02-01T04:00:00+0100","mode":"check","success":true,"packages_checked":1480,"packages_upgraded":0,"error":null,"details":[]})"
        "\n" +
        written + "\n");
    // The failed run is on the second line, so it comes first in the reply. Comparing whole JSON
    // texts also pins the key order and the written form of null and the empty list.
    EXPECT_EQ(
        json::to_json(log.runs()),
        R"({"runs":[)" + written +
            R"(,{"timestamp":"2024-02-01T04:00:00+0100","mode":"check","success":true,"packages_checked":1480,"packages_upgraded":0,"error":null,"details":[]}],"total":2,"warnings":[]})");
}

// One page request and the timestamps it should give, in reply order. offset counts back from the
// newest run: offset 3 of four runs is the oldest, day 1.
struct PageCase {
    std::uint64_t offset, limit;
    std::vector<std::string> timestamps;
};

TEST(ScheduledRuns, NewestFirstAndPaged)
{
    const RunLogFile log;
    std::string text;
    for (int day = 1; day <= 4; ++day)
        text += R"({"timestamp":"day )" + std::to_string(day) +
                R"(","mode":"check","success":true,"packages_checked":)" + std::to_string(day) +
                R"(,"packages_upgraded":0,"error":null,"details":[]})"
                "\n";
    log.write(text);
    // In the last case offset + limit does not fit in 64 bits: 18446744073709551615 + 1000 wraps
    // to 999. A page end worked out that way would lie before its start, so the case pins an empty
    // page for it.
    const PageCase cases[] = {
        {0, 50, {"day 4", "day 3", "day 2", "day 1"}},
        {0, 2, {"day 4", "day 3"}},
        {3, 5, {"day 1"}}, // more asked for than is left
        {4, 1, {}},        // at the end
        {18446744073709551615ULL, 1000, {}},
    };
    for (const auto& test : cases) {
        const auto runs = log.runs(test.offset, test.limit);
        EXPECT_EQ(timestamps_of(runs), test.timestamps) << test.offset << " " << test.limit;
        // total is the number of runs in the log and not on the page, so it is 4 even where the
        // page is empty.
        EXPECT_EQ(runs.total, 4U);
    }
}

TEST(ScheduledRuns, MalformedLinesAreSkippedAndNamed)
{
    const RunLogFile log;
    const std::string good =
        R"({"timestamp":"t","mode":"check","success":true,"packages_checked":1,"packages_upgraded":0,"error":null,"details":[]})";
    const std::string name = "scheduled-run log '" + log.settings().scheduled_log + "'";
    log.write(
        good + "\n" +  // line 1
        "\n  \r\n" +   // 2, 3: blank lines are no runs
        "not json\n" + // 4
        "[1,2]\n" +    // 5
        R"({"mode":"check","success":true,"packages_checked":1,"packages_upgraded":0})" + "\n" +
        R"({"timestamp":"t","mode":"check","success":"yes","packages_checked":1,"packages_upgraded":0})" +
        "\n" +
        R"({"timestamp":"t","mode":"check","success":true,"packages_checked":-1,"packages_upgraded":0})" +
        "\n" +
        R"({"timestamp":"t","mode":"check","success":true,"packages_checked":1.5,"packages_upgraded":0})" +
        "\n" +
        R"({"timestamp":"t","mode":"check","success":true,"packages_checked":1,"packages_upgraded":0,"error":5})" +
        "\n" +
        R"({"timestamp":"t","mode":"check","success":true,"packages_checked":1,"packages_upgraded":0,"details":[1]})" +
        "\n" +
        // written by a future version: unknown keys are ignored; error and details may be
        // missing
        R"({"timestamp":"u","mode":"upgrade","success":false,"packages_checked":2,"packages_upgraded":1,"duration":3})" +
        "\n" + "{\"timestamp\":\"bad \xff\",\"mode\":\"check\"}\n" + // invalid UTF-8
        good.substr(0, 40));                                         // a run cut short
    const auto runs = log.runs();
    EXPECT_EQ(timestamps_of(runs), (std::vector<std::string>{"u", "t"}));
    EXPECT_EQ(runs.total, 2U);
    EXPECT_EQ(runs.runs[0].error, std::nullopt);
    EXPECT_TRUE(runs.runs[0].details.empty());
    EXPECT_EQ(runs.warnings,
              (std::vector<std::string>{
                  name + ", line 4: invalid JSON: syntax error; line skipped",
                  name + ", line 5: expected a JSON object; line skipped",
                  name + ", line 6: key 'timestamp' is missing; line skipped",
                  name + ", line 7: key 'success': expected true or false; line skipped",
                  name + ", line 8: key 'packages_checked': expected a count; line skipped",
                  name + ", line 9: key 'packages_checked': expected a count; line skipped",
                  name + ", line 10: key 'error': expected a string or null; line skipped",
                  name + ", line 11: key 'details': expected a list of strings; line skipped",
                  name + ", line 13: invalid JSON: syntax error; line skipped",
                  name + ", line 14: invalid JSON: incomplete JSON; line skipped",
              }));
}

TEST(ScheduledRuns, AGarbageLogGivesABoundedNumberOfWarnings)
{
    const RunLogFile log;
    std::string text;
    for (int i = 0; i < 500; ++i)
        text += "garbage\n";
    log.write(text);
    const auto runs = log.runs();
    EXPECT_TRUE(runs.runs.empty());
    // 500 bad lines give 20 warnings of their own and a last one for the remaining 480. The size
    // is asserted because back() on an empty vector is undefined.
    ASSERT_EQ(runs.warnings.size(), 21U);
    EXPECT_EQ(runs.warnings.back(), "scheduled-run log '" + log.settings().scheduled_log +
                                        "': 480 more malformed lines skipped");
}

// The command itself, through the settings file.
TEST(ScheduledRunsCommand, MissingLogIsNoRunsUnreadableLogIsAnError)
{
    const RunLogFile log;
    const fs::path settings = log.dir() / "settings.json";
    fixture::write_file(settings, R"({"scheduled_log": ")" + log.settings().scheduled_log + "\"}");
    // Takes the operands by value, since the program's path is inserted ahead of them.
    // LARKSPUR_CONFIG points the process at the settings file written above.
    const auto run = [&](std::vector<std::string> operands) {
        operands.insert(operands.begin(), LARKSPUR_BACKEND_PATH);
        return fixture::run_process(operands, {{"LARKSPUR_CONFIG", settings.string()}});
    };

    const auto missing = run({"scheduled-runs"});
    EXPECT_EQ(missing.exit_code, 0) << missing.err;
    EXPECT_EQ(missing.out, "{\"runs\":[],\"total\":0,\"warnings\":[]}\n");

    log.write(
        R"({"timestamp":"2024-02-01T04:00:00+0100","mode":"check","success":true,"packages_checked":3,"packages_upgraded":0,"error":null,"details":["3 updates"]})"
        "\n");
    const auto one = run({"scheduled-runs", "0", "1"});
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(
        one.out,
        R"({"runs":[{"timestamp":"2024-02-01T04:00:00+0100","mode":"check","success":true,"packages_checked":3,"packages_upgraded":0,"error":null,"details":["3 updates"]}],"total":1,"warnings":[]})"
        "\n");

    const auto bad_limit = run({"scheduled-runs", "0", "0"});
    EXPECT_EQ(bad_limit.exit_code, 1);
    EXPECT_EQ(bad_limit.out, "{\"error\":\"limit must be between 1 and 1000\"}\n");

    // A directory under the log's name exists, so it is not the missing log that counts as no
    // runs, but reading it fails. The file has to go first, as create_directory does not replace
    // one.
    fs::remove(log.settings().scheduled_log);
    fs::create_directory(log.settings().scheduled_log);
    const auto directory = run({"scheduled-runs"});
    EXPECT_EQ(directory.exit_code, 1);
    EXPECT_EQ(directory.out, "{\"error\":\"reading scheduled-run log '" +
                                 log.settings().scheduled_log + "': Is a directory\"}\n");
}

} // namespace
} // namespace larkspur
