/*
 * Runs append_run_record against real files in a temporary directory and compares the bytes and
 * modes it leaves behind. Forked processes provide what one process cannot: writers competing for
 * the same log, and a file size limit that must not touch the test program itself. A child reports
 * only through its exit status, which the parent collects with waitpid before it reads the log.
 */
#include "domain/run_log.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::read_file;
using fixture::TempDir;
using fixture::write_file;

// The mask drops the file type bits from st_mode, so a directory and a plain file both compare
// directly with an octal mode. If stat fails, the expectation is recorded and the zeroed struct
// yields 0.
unsigned mode_of(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Runs `body` in a child process and gives its exit status (-1 when a signal ended it).
template <class Body> int in_child(Body body)
{
    // Whatever `body` changes in its process, such as limits or signal handling, ends with the
    // child. _exit leaves without running destructors or exit handlers copied from the parent, and
    // only the low eight bits of the result reach the caller.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The record of writer `writer`, number `number`; some records are larger than a page and a
// pipe buffer, so that an unlocked append would have a chance to be split.
std::string record_of(int writer, int number)
{
    // Numbers 0, 7, 14, 21, 28 and 35 get 70000 bytes of padding; the others get 13 bytes per
    // number, so number 5 gets 65.
    const std::size_t padding = (number % 7 == 0) ? 70000 : static_cast<std::size_t>(number * 13);
    boost::json::object record{{"writer", writer},
                               {"number", number},
                               {"padding", std::string(padding, char('a' + writer % 26))}};
    return boost::json::serialize(record);
}

TEST(RunLog, ConcurrentAppendsKeepEveryRecordWhole)
{
    const TempDir dir("larkspur-runlog");
    // None of these directories exist yet, so the writers also compete to create them and the log.
    const fs::path log = dir.path() / "var/log/larkspur-backend/scheduled-runs.jsonl";
    constexpr int k_writers = 12;
    constexpr int k_records = 40;
    std::vector<pid_t> children;
    for (int writer = 0; writer < k_writers; ++writer) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int number = 0; number < k_records; ++number)
                if (!append_run_record(log, record_of(writer, number)))
                    ::_exit(1);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // Every child has been waited for by now, so the file no longer changes while it is read.
    const std::string text = read_file(log);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::map<int, int> next_of_writer;
    std::istringstream lines(text);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        boost::system::error_code error;
        const auto value = boost::json::parse(line, error);
        ASSERT_FALSE(error) << "line " << count << " is not JSON: " << line.substr(0, 80);
        const int writer = static_cast<int>(value.at("writer").as_int64());
        const int number = static_cast<int>(value.at("number").as_int64());
        // Building the record again from its two numbers checks the padding too, so bytes mixed in
        // from another writer show up even where the line still parses. This relies on
        // boost::json::object keeping its keys in insertion order.
        EXPECT_EQ(line, record_of(writer, number));
        // Each writer's records arrive in the order it wrote them.
        EXPECT_EQ(number, next_of_writer[writer]++) << "writer " << writer;
    }
    // 12 writers with 40 records each make 480 lines. The order check above cannot notice records
    // missing from a writer's end; this total does.
    EXPECT_EQ(count, std::size_t(k_writers * k_records));
    EXPECT_EQ(next_of_writer.size(), std::size_t(k_writers));
}

TEST(RunLog, CreatesWhatIsMissingReadableByAll)
{
    const TempDir dir("larkspur-runlog");
    const fs::path log = dir.path() / "a/b/runs.jsonl";
    // Under this umask a plain mkdir with 0755 would give 0700 and an open with 0644 would give
    // 0600. The umask belongs to the whole process, so it is put back before the first assertion
    // that could leave the test.
    const mode_t previous = ::umask(077);
    const auto appended = append_run_record(log, R"({"n":1})");
    ::umask(previous);
    ASSERT_TRUE(appended) << appended.error().message;
    EXPECT_EQ(mode_of(dir.path() / "a"), 0755u);
    EXPECT_EQ(mode_of(dir.path() / "a/b"), 0755u);
    EXPECT_EQ(mode_of(log), 0644u);
    EXPECT_EQ(read_file(log), "{\"n\":1}\n");

    // An existing log keeps the mode it was given, and is appended to.
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(append_run_record(log, R"({"n":2})"));
    EXPECT_EQ(mode_of(log), 0600u);
    EXPECT_EQ(read_file(log), "{\"n\":1}\n{\"n\":2}\n");
}

TEST(RunLog, AnUnfinishedLastLineDoesNotSwallowTheRecord)
{
    const TempDir dir("larkspur-runlog");
    const fs::path log = dir.path() / "runs.jsonl";
    // The second line has no line feed. The append has to supply one before its own record, and
    // the fragment stays in the file as a line of its own.
    write_file(log, "{\"n\":1}\n{\"n\":2,\"cut");
    ASSERT_TRUE(append_run_record(log, R"({"n":3})"));
    EXPECT_EQ(read_file(log), "{\"n\":1}\n{\"n\":2,\"cut\n{\"n\":3}\n");
}

TEST(RunLog, RefusalsAndFailuresChangeNothing)
{
    const TempDir dir("larkspur-runlog");
    write_file(dir.path() / "plain", "x");
    fs::create_directories(dir.path() / "a-directory");
    const struct {
        std::string label;
        fs::path log;
        std::string line;
        std::string message;
    } cases[] = {
        {"empty record", dir.path() / "new/runs.jsonl", "",
         "refusing to append an empty run record"},
        {"record of two lines", dir.path() / "new/runs.jsonl", "{}\n{}",
         "refusing to append a run record that spans lines"},
        {"a file where a directory belongs", dir.path() / "plain/runs.jsonl", "{}",
         "appending to the scheduled-run log " + (dir.path() / "plain/runs.jsonl").string() +
             ": opening " + (dir.path() / "plain/runs.jsonl").string() + ": Not a directory"},
        {"a directory where the log belongs", dir.path() / "a-directory", "{}",
         "appending to the scheduled-run log " + (dir.path() / "a-directory").string() +
             ": opening " + (dir.path() / "a-directory").string() + ": Is a directory"},
    };
    for (const auto& c : cases) {
        const auto appended = append_run_record(c.log, c.line);
        ASSERT_FALSE(appended) << c.label;
        EXPECT_EQ(appended.error().message, c.message) << c.label;
    }
    // Both refused records named a log under `new`, so its absence shows that the line is checked
    // before any directory is created.
    EXPECT_FALSE(fs::exists(dir.path() / "new"));
    EXPECT_EQ(read_file(dir.path() / "plain"), "x");

    // A write that stops half-way (here at the file size limit) is cut back off.
    const fs::path log = dir.path() / "runs.jsonl";
    write_file(log, "{\"n\":1}\n");
    // The log holds 8 bytes and may grow to 20, so only 12 of the 101 bytes to append fit. SIGXFSZ
    // would by default kill the process; ignored, it lets write fail with EFBIG, the "File too
    // large" of the message. The child turns the outcome into 0 or 1, since a failed expectation
    // there would not reach the parent.
    const int status = in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{.rlim_cur = 20, .rlim_max = 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto appended = append_run_record(log, std::string(100, 'x'));
        return !appended && appended.error().message.ends_with("writing: File too large") ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(log), "{\"n\":1}\n");
}

} // namespace
} // namespace larkspur
