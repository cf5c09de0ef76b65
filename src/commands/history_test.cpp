// The history views on pacman logs written for the tests (every generation of lines, damage of
// every kind, logs large enough to be read in parts) and on the log real pacman writes.

#include "history.hpp"

#include "core/json_write.hpp"
#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

using fixture::write_file;

// Feeds pacman logs to the two history views and compares the pages they return. Most tests write
// their text through LogFile, which calls history_page and history_groups_page directly;
// actions_of and summaries_of then shorten the answers to strings that can be compared. The
// expectations follow a few rules: newest first, totals that do not depend on the page, and group
// ids that are byte offsets into the text written. One test builds a log large enough to be read
// in parts and places groups at the borders. The HistoryCommand tests run the whole program
// instead, on a configured log and on one written by pacman itself.
void append_file(const fs::path& path, std::string_view text)
{
    // Binary and append mode add the bytes at the end unchanged, so the offsets of the lines
    // already there, and with them the group ids, do not move.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A log in a file of its own, read through the two views.
class LogFile {
public:
    // The text is written by its length, not up to a terminator, since the damage cases contain
    // NUL bytes.
    explicit LogFile(std::string_view text) : m_file(m_dir.path() / "pacman.log")
    {
        write_file(m_file, text);
    }

    void append(std::string_view text) { append_file(m_file, text); }
    const fs::path& path() const { return m_file; }

    // The default limit of 1000 is also the largest one the commands accept, and more than the
    // small logs here hold, so a call without arguments gives the complete list.
    HistoryResponse entries(std::uint64_t offset = 0, std::uint64_t limit = 1000) const
    {
        auto page = history_page(m_file, offset, limit);
        EXPECT_TRUE(page) << page.error().message;
        // After a failed read the test goes on with an empty response. The failure is already
        // recorded, and the error value is not dereferenced as a page.
        return page ? *page : HistoryResponse{};
    }

    // Works as entries does, for the grouped view of the same file; both read the file anew on
    // each call, so an append shows up in the next one.
    HistoryGroupsResponse groups(std::uint64_t offset = 0, std::uint64_t limit = 1000) const
    {
        auto page = history_groups_page(m_file, offset, limit);
        EXPECT_TRUE(page) << page.error().message;
        return page ? *page : HistoryGroupsResponse{};
    }

private:
    // Must stay declared before m_file: members are initialised in this order, and m_file is built
    // from the directory's path.
    fixture::TempDir m_dir;
    fs::path m_file;
};

// "upgraded foo", newest first.
std::vector<std::string> actions_of(const HistoryResponse& response)
{
    // Leaves out times and versions, so the tests that use it check which lines count and in what
    // order.
    std::vector<std::string> out;
    for (const auto& entry : response.entries)
        out.push_back(entry.action + " " + entry.package);
    return out;
}

// One group as "start..end: action package, action package".
std::string summary_of(const LogGroup& group)
{
    // The entries follow each other with just a blank between them, as in "A..B: upgraded e
    // removed f". A group without actions ends at the colon, so empty groups stay visible in a
    // comparison.
    std::string out = group.start_time + ".." + group.end_time + ":";
    for (const auto& entry : group.entries)
        out += " " + entry.action + " " + entry.package;
    return out;
}

std::vector<std::string> summaries_of(const HistoryGroupsResponse& response)
{
    std::vector<std::string> out;
    for (const auto& group : response.groups)
        out.push_back(summary_of(group));
    return out;
}

// Seventeen years of one machine, oldest first: pacman 3 (no tags), pacman 4.1 ([PACMAN]),
// pacman 4.2 to 5.0 ([ALPM] with minute timestamps), pacman 5.1 on (ISO, offset changing with
// the seasons). Lines of other tags and of pacman's own talk are not actions.
constexpr std::string_view k_generations =
    "[2009-03-01 10:20] synchronizing package lists\n"
    "[2009-03-01 10:20] starting full system upgrade\n"
    "[2009-03-01 10:21] upgraded kernel26 (2.6.28.4-1 -> 2.6.28.7-1)\n"
    "[2009-03-01 10:21] >>> Updating module dependencies. Please wait ...\n"
    "[2009-03-01 10:22] installed xterm (242-1)\n"
    "[2009-03-05 18:00] removed xterm (242-1)\n"
    "[2013-05-01 10:20] [PACMAN] Running 'pacman -Syu'\n"
    "[2013-05-01 10:20] [PACMAN] synchronizing package lists\n"
    "[2013-05-01 10:21] [PACMAN] upgraded linux (3.8.10-1 -> 3.8.11-1)\n"
    "[2013-05-01 10:21] [ALPM-SCRIPTLET] upgraded fake (1-1 -> 2-1)\n"
    "[2013-05-01 10:21] [PACMAN] reinstalled bash (4.2.045-1)\n"
    "[2016-02-01 09:00] [PACMAN] Running 'pacman -S vim'\n"
    "[2016-02-01 09:00] [ALPM] transaction started\n"
    "[2016-02-01 09:00] [ALPM] installed vim (7.4.1089-1)\n"
    "[2016-02-01 09:00] [ALPM] transaction completed\n"
    "[2024-01-31T10:20:30+0100] [PACMAN] Running 'pacman -Syu'\n"
    "[2024-01-31T10:20:31+0100] [ALPM] running '60-mkinitcpio-remove.hook'...\n"
    "[2024-01-31T10:20:31+0100] [ALPM] transaction started\n"
    "[2024-01-31T10:20:32+0100] [ALPM] downgraded vim (9.1.0-1 -> 9.0.2-1)\n"
    "[2024-01-31T10:20:32+0100] [ALPM] warning: /etc/vimrc installed as /etc/vimrc.pacnew\n"
    "[2024-01-31T10:20:33+0100] [ALPM] upgraded 1password (8.10.23-1 -> 1:8.10.24-1)\n"
    "[2024-01-31T10:20:34+0100] [ALPM] transaction completed\n"
    "[2024-01-31T10:20:34+0100] [ALPM] running '30-systemd-update.hook'...\n"
    "[2024-01-31T10:25:00+0100] [PAMAC] installed notreally (1-1)\n"
    "[2024-07-02T08:00:00+0200] [ALPM] transaction started\n"
    "[2024-07-02T08:00:01+0200] [ALPM] removed vim (9.0.2-1)\n"
    "[2024-07-02T08:00:01+0200] [ALPM] transaction completed\n";

TEST(History, ReadsEveryGenerationOfLinesNewestFirst)
{
    // Nine lines of the sample are actions. The "upgraded fake" line of a scriptlet and the PAMAC
    // line look like actions but carry other tags, so they must not appear.
    const LogFile log(k_generations);
    // Compares the full JSON to pin down the versions: an installed package has no old version, a
    // removed one no new version, and a reinstalled one has the same in both. Timestamps are
    // passed on as written, in the short form or with their offset. The package name 1password and
    // the epoch in 1:8.10.24-1 check that digits and colons are accepted.
    EXPECT_EQ(
        json::to_json(log.entries()),
        R"({"entries":[)"
        R"({"timestamp":"2024-07-02T08:00:01+0200","action":"removed","package":"vim","old_version":"9.0.2-1","new_version":null},)"
        R"({"timestamp":"2024-01-31T10:20:33+0100","action":"upgraded","package":"1password","old_version":"8.10.23-1","new_version":"1:8.10.24-1"},)"
        R"({"timestamp":"2024-01-31T10:20:32+0100","action":"downgraded","package":"vim","old_version":"9.1.0-1","new_version":"9.0.2-1"},)"
        R"({"timestamp":"2016-02-01 09:00","action":"installed","package":"vim","old_version":null,"new_version":"7.4.1089-1"},)"
        R"({"timestamp":"2013-05-01 10:21","action":"reinstalled","package":"bash","old_version":"4.2.045-1","new_version":"4.2.045-1"},)"
        R"({"timestamp":"2013-05-01 10:21","action":"upgraded","package":"linux","old_version":"3.8.10-1","new_version":"3.8.11-1"},)"
        R"({"timestamp":"2009-03-05 18:00","action":"removed","package":"xterm","old_version":"242-1","new_version":null},)"
        R"({"timestamp":"2009-03-01 10:22","action":"installed","package":"xterm","old_version":null,"new_version":"242-1"},)"
        R"({"timestamp":"2009-03-01 10:21","action":"upgraded","package":"kernel26","old_version":"2.6.28.4-1","new_version":"2.6.28.7-1"}],"total":9})");
}

TEST(HistoryGroups, OneGroupPerTransactionAndPerRunOutsideThem)
{
    const LogFile log(k_generations);
    const auto groups = log.groups();
    // A transaction runs from its start marker to its end marker, so the 2024-01-31 group spans
    // 10:20:31 to 10:20:34 though its actions lie at :32 and :33. Outside transactions the times
    // are those of the first and last action: the 2013 group starts at 10:21, not at the "Running"
    // line of 10:20.
    EXPECT_EQ(summaries_of(groups),
              (std::vector<std::string>{
                  "2024-07-02T08:00:00+0200..2024-07-02T08:00:01+0200: removed vim",
                  "2024-01-31T10:20:31+0100..2024-01-31T10:20:34+0100: downgraded vim upgraded "
                  "1password",
                  "2016-02-01 09:00..2016-02-01 09:00: installed vim",
                  // a run of pacman 4.1, up to the next "Running" line
                  "2013-05-01 10:21..2013-05-01 10:21: upgraded linux reinstalled bash",
                  // no markers at all before pacman 4.1: a long pause splits the runs
                  "2009-03-05 18:00..2009-03-05 18:00: removed xterm",
                  "2009-03-01 10:21..2009-03-01 10:22: upgraded kernel26 installed xterm",
              }));
    // The total counts groups here, six, where the entry view counts nine actions in the same log.
    EXPECT_EQ(groups.total, 6U);
    // The id is where the group's first line starts in the file.
    const auto offset_of = [](std::string_view line) {
        // The sample is written to the file byte for byte, so a position in the string is also the
        // offset in the file. find returns the first match, so the text given must be long enough
        // to be unique.
        return std::to_string(k_generations.find(line));
    };
    // A transaction is identified by its "transaction started" line, a run without markers by its
    // first action line, not by the "Running" or "starting full system upgrade" line before it.
    EXPECT_EQ(groups.groups[0].id, offset_of("[2024-07-02T08:00:00+0200] [ALPM] transaction"));
    EXPECT_EQ(groups.groups[3].id, offset_of("[2013-05-01 10:21] [PACMAN] upgraded"));
    EXPECT_EQ(groups.groups[5].id, offset_of("[2009-03-01 10:21] upgraded"));
    // The id is a string in the JSON, not a number. The five counts are all written, those that
    // are zero too.
    EXPECT_EQ(
        json::to_json(groups.groups[1]),
        R"({"id":")" + offset_of("[2024-01-31T10:20:31+0100] [ALPM] transaction") +
            R"(","start_time":"2024-01-31T10:20:31+0100","end_time":"2024-01-31T10:20:34+0100","entries":[)"
            R"({"timestamp":"2024-01-31T10:20:32+0100","action":"downgraded","package":"vim","old_version":"9.1.0-1","new_version":"9.0.2-1"},)"
            R"({"timestamp":"2024-01-31T10:20:33+0100","action":"upgraded","package":"1password","old_version":"8.10.23-1","new_version":"1:8.10.24-1"}],)"
            R"("upgraded_count":1,"installed_count":0,"removed_count":0,"downgraded_count":1,"reinstalled_count":0})");
}

TEST(HistoryGroups, TransactionsThatEndBadlyOrNotAtAll)
{
    // Each group sits on a day of its own, so the date in the expected summary shows which part of
    // the log it came from.
    const LogFile log(
        // the log begins in the middle of a transaction
        "[2024-01-01T10:00:01+0100] [ALPM] upgraded a (1-1 -> 2-1)\n"
        "[2024-01-01T10:00:02+0100] [ALPM] transaction completed\n"
        "[2024-01-02T10:00:00+0100] [ALPM] transaction started\n"
        "[2024-01-02T10:00:01+0100] [ALPM] installed b (1-1)\n"
        "[2024-01-02T10:00:02+0100] [ALPM] transaction interrupted\n"
        // a file conflict: started, failed, nothing done
        "[2024-01-03T10:00:00+0100] [ALPM] transaction started\n"
        "[2024-01-03T10:00:00+0100] [ALPM] transaction failed\n"
        // a crash: no end line, closed by the next start
        "[2024-01-04T10:00:00+0100] [ALPM] transaction started\n"
        "[2024-01-04T10:00:01+0100] [ALPM] upgraded c (1-1 -> 2-1)\n"
        "[2024-01-04T10:00:05+0100] [ALPM] upgraded d (1-1 -> 2-1)\n"
        "[2024-01-05T10:00:00+0100] [PACMAN] Running 'pacman -Syu'\n"
        "[2024-01-05T10:00:01+0100] [ALPM] transaction started\n"
        "[2024-01-05T10:00:02+0100] [ALPM] upgraded e (1-1 -> 2-1)\n"
        "[2024-01-05T10:00:02+0100] [ALPM] removed f (1-1)\n"
        "[2024-01-05T10:00:03+0100] [ALPM] upgraded g (1-1 -> 2-1)\n"
        "[2024-01-05T10:00:04+0100] [ALPM] transaction completed\n"
        "[2024-01-05T10:00:05+0100] [ALPM] transaction completed\n" // an end without a start
        // still running: open at the end of the file
        "[2024-01-06T10:00:00+0100] [ALPM] transaction started\n"
        "[2024-01-06T10:00:01+0100] [ALPM] reinstalled h (1-1)\n");
    const auto groups = log.groups();
    // The group of 1 January has no start marker and begins at its first action. The failed
    // transaction of 3 January is kept though it is empty. The crashed one ends at its last
    // action, 10:00:05, not at the next day's line that closes it. The second "completed" of 5
    // January opens no group.
    EXPECT_EQ(summaries_of(groups),
              (std::vector<std::string>{
                  "2024-01-06T10:00:00+0100..2024-01-06T10:00:01+0100: reinstalled h",
                  "2024-01-05T10:00:01+0100..2024-01-05T10:00:04+0100: upgraded e removed f "
                  "upgraded g",
                  "2024-01-04T10:00:00+0100..2024-01-04T10:00:05+0100: upgraded c upgraded d",
                  "2024-01-03T10:00:00+0100..2024-01-03T10:00:00+0100:",
                  "2024-01-02T10:00:00+0100..2024-01-02T10:00:02+0100: installed b",
                  "2024-01-01T10:00:01+0100..2024-01-01T10:00:02+0100: upgraded a",
              }));
    // Index 1 is 5 January, as the list is newest first. Its upgrades stand on both sides of a
    // removal, so counting must not depend on actions of one kind being adjacent.
    const LogGroup& mixed = groups.groups[1];
    EXPECT_EQ(mixed.upgraded_count, 2U);
    EXPECT_EQ(mixed.removed_count, 1U);
    // The counts are unsigned, so a sum of zero means that all three are zero.
    EXPECT_EQ(mixed.installed_count + mixed.downgraded_count + mixed.reinstalled_count, 0U);
    EXPECT_EQ(groups.groups[0].reinstalled_count, 1U);
}

// One kind of damage and the actions that must survive it. The name is used for the trace, which
// tells the cases apart when one fails.
struct DamageCase {
    std::string name;
    // The text after the generation line that the loop puts in front; the empty case therefore
    // reads a log that holds this line alone.
    std::string log;
    std::vector<std::string> actions; // newest first
};

TEST(History, DamagedLinesNeverFailTheView)
{
    // A sound line next to the damage. It must still be found, which shows that reading picks up
    // again after a bad line or was not upset before it.
    const std::string ok = "[2024-01-01T10:00:00+0100] [ALPM] installed ok (1-1)\n";
    // What follows a run of NUL bytes counts as a line of its own, so "upgr" is lost but the
    // action after it is kept. A carriage return is accepted right before the line feed, not
    // inside a name. A last line without a line feed counts if it is complete: "removed whole
    // (1-1)" does, "(1-1 -> 2" does not. The 80-character names repeat some of the version errors
    // with a long package name.
    const DamageCase cases[] = {
        {"empty file", "", {}},
        // an unclean shutdown: the lost lines became NUL bytes, the next line follows them
        {"NUL run glued to a timestamp",
         ok + std::string(4096, '\0') + "[2024-01-02T10:00:00+0100] [ALPM] removed ok (1-1)\n",
         {"removed ok", "installed ok"}},
        {"NUL run inside a line",
         "[2024-01-01T10:00:00+0100] [ALPM] upgr" + std::string(100, '\0') +
             "[2024-01-02T10:00:00+0100] [ALPM] installed after (1-1)\n",
         {"installed after"}},
        {"carriage returns",
         "[2024-01-01T10:00:00+0100] [ALPM] installed crlf (1-1)\r\n"
         "[2024-01-01T10:00:00+0100] [ALPM-SCRIPTLET] 10%\r50%\r100%\n"
         "[2024-01-01T10:00:00+0100] [ALPM] installed mid\rdle (1-1)\n",
         {"installed crlf"}},
        {"lines without a timestamp",
         "installed nostamp (1-1)\n[] [ALPM] installed empty (1-1)\n"
         "[yesterday] [ALPM] installed word (1-1)\n"
         "[2024-01-01T10:00:00+0100][ALPM] installed nospace (1-1)\n" +
             ok,
         {"installed ok"}},
        {"lines of several kB",
         "[2024-01-01T10:00:00+0100] [ALPM-SCRIPTLET] " + std::string(8000, 'x') + "\n" + ok +
             "[2024-01-01T10:00:00+0100] [ALPM] installed " + std::string(5000, 'n') + " (1-1)\n" +
             "[2024-01-01T10:00:00+0100] [ALPM] upgraded " + std::string(80, 'u') +
             " (1-1 -> 2-1)\n",
         {"upgraded " + std::string(80, 'u'), "installed " + std::string(5000, 'n'),
          "installed ok"}},
        {"a line longer than a read block",
         "[2024-01-01T10:00:00+0100] [ALPM] installed huge (" + std::string(600000, '1') + ")\n" +
             ok,
         {"installed ok"}},
        {"invalid UTF-8",
         "\xff\xfe[garbage\x80\n[2024-01-01T10:00:00+0100] [ALPM] installed caf\xc3\xa9 (1-1)\n",
         {"installed caf\xc3\xa9"}},
        {"truncated last line",
         ok + "[2024-01-01T10:00:01+0100] [ALPM] upgraded cut (1-1 -> 2",
         {"installed ok"}},
        {"last line without its line feed",
         ok + "[2024-01-01T10:00:01+0100] [ALPM] removed whole (1-1)",
         {"removed whole", "installed ok"}},
        {"malformed actions",
         "[2024-01-01T10:00:00+0100] [ALPM] installed (1-1)\n"
         "[2024-01-01T10:00:00+0100] [ALPM] installed two words (1-1)\n"
         "[2024-01-01T10:00:00+0100] [ALPM] installed noversion ()\n"
         "[2024-01-01T10:00:00+0100] [ALPM] installed spaced (1 -1)\n"
         "[2024-01-01T10:00:00+0100] [ALPM] upgraded half (1-1 -> )\n"
         "[2024-01-01T10:00:00+0100] [ALPM] upgraded arrow ( -> 2-1)\n"
         "[2024-01-01T10:00:00+0100] [ALPM] installed trailing (1-1) extra\n"
         "[2024-01-01T10:00:00+0100] [ALPM] upgraded twice (1-1 -> 2-1 -> 3-1)\n"
         "[2024-01-01T10:00:00+0100] [ALPM] upgraded glued (1-1 ->2-1)\n"
         "[2024-01-01T10:00:00+0100] [ALPM] installed tab\t(1-1)\n"
         "[2024-01-01T10:00:00+0100] [ALPM] upgraded " +
             std::string(80, 'l') +
             " (1-1 -> 2-1 -> 3-1)\n"
             "[2024-01-01T10:00:00+0100] [ALPM] Installed capital (1-1)\n"
             "[2024-01-01T10:00:00+0100] [ALPM] error: problem occurred while upgrading x\n" +
             ok,
         {"installed ok"}},
        // pacman writes one version for these three, two for the others
        {"versions that do not fit the action",
         "[2024-01-01T10:00:00+0100] [ALPM] installed vim (1 -> 2)\n"
         "[2024-01-01T10:00:00+0100] [ALPM] removed vim (1 -> 2)\n"
         "[2024-01-01T10:00:00+0100] [ALPM] reinstalled vim (1 -> 2)\n"
         "[2024-01-01T10:00:00+0100] [ALPM] upgraded vim (2)\n"
         "[2024-01-01T10:00:00+0100] [ALPM] downgraded vim (1)\n"
         "[2024-01-01T10:00:00+0100] [ALPM] installed " +
             std::string(80, 'i') +
             " (1 -> 2)\n"
             "[2024-01-01T10:00:00+0100] [ALPM] upgraded " +
             std::string(80, 'u') + " (2)\n" + ok,
         {"installed ok"}},
        // the longest line read is one block less one byte, its line feed not counted
        {"the longest line that is read, and one byte more",
         [] {
             // 44 bytes: 27 for the timestamp with its brackets and blank, 7 for the tag and 10
             // for "installed ". The expected name at the end of the case uses the same 44.
             const std::string head = "[2024-01-01T10:00:00+0100] [ALPM] installed ";
             const std::string tail = " (1-1)\n";
             // 262144 - 1 - 44 - 6 = 262093 letters, the tail counted without its line feed. That
             // makes a line of 262143 bytes, which is read.
             const std::size_t name = 256 * 1024 - 1 - head.size() - (tail.size() - 1);
             // The second line has one letter more and reaches 262144 bytes, so it is passed over.
             // Different letters show which of the two came through.
             return head + std::string(name, 'a') + tail + head + std::string(name + 1, 'b') + tail;
         }(),
         {"installed " + std::string(256 * 1024 - 1 - 44 - 6, 'a')}},
    };
    // The [ALPM] actions below count in a log of pacman 4.2 and later, which has transaction
    // lines: one before the damage.
    const std::string generation = "[2023-12-31T10:00:00+0100] [ALPM] transaction started\n";
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case starts from a new file, with the transaction line ahead of the damage so that
        // the lines tagged [ALPM] are taken as actions.
        const LogFile log(generation + test.log);
        const auto entries = log.entries();
        EXPECT_EQ(actions_of(entries), test.actions);
        // The total has to leave out the damaged lines too, not just the page: it is counted over
        // the log and would otherwise promise entries that no page shows.
        EXPECT_EQ(entries.total, test.actions.size());
        // The document stays valid JSON whatever the bytes were.
        EXPECT_NO_THROW(fixture::parse_object(json::to_json(entries)));
        // The groups are checked for valid JSON alone; which groups the damage leaves is not
        // compared.
        EXPECT_NO_THROW(fixture::parse_object(json::to_json(log.groups())));
    }
}

// One request and what both views must return for it. The two lists have the same length in each
// case, because the log has one action per transaction.
struct PageCase {
    std::uint64_t offset, limit;
    std::vector<std::string> actions;
    // Dates alone, the first ten characters of a group's start time.
    std::vector<std::string> group_starts;
};

TEST(History, PagesAtAndPastTheEnd)
{
    std::string text;
    // Five transactions with one action each, p1 to p5, one a day. Entry and group number n thus
    // belong to the same day, and one pair of operands tests both views.
    for (int day = 1; day <= 5; ++day) {
        const std::string stamp = "[2024-01-0" + std::to_string(day) + "T10:00:00+0100] ";
        text += stamp + "[ALPM] transaction started\n";
        text += stamp + "[ALPM] installed p" + std::to_string(day) + " (1-1)\n";
        text += stamp + "[ALPM] transaction completed\n";
    }
    const LogFile log(text);
    // Offsets count from the newest: offset 3 skips p5, p4 and p3 and gives p2 and p1. An offset
    // at or past the end gives an empty page, not an error. With the largest 64-bit offset, offset
    // + limit would wrap around to 999, so an end computed that way would fall before the start.
    const PageCase cases[] = {
        {0, 2, {"installed p5", "installed p4"}, {"2024-01-05", "2024-01-04"}},
        {3, 2, {"installed p2", "installed p1"}, {"2024-01-02", "2024-01-01"}},
        {4, 10, {"installed p1"}, {"2024-01-01"}}, // runs over the end
        {5, 1, {}, {}},                            // starts at the end
        {6, 1000, {}, {}},
        {18446744073709551615ULL, 1000, {}, {}},
        {0,
         1000,
         {"installed p5", "installed p4", "installed p3", "installed p2", "installed p1"},
         {"2024-01-05", "2024-01-04", "2024-01-03", "2024-01-02", "2024-01-01"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::to_string(test.offset) + " " + std::to_string(test.limit));
        const auto entries = log.entries(test.offset, test.limit);
        EXPECT_EQ(actions_of(entries), test.actions);
        // The total stays 5 for an empty page as well, so a caller can tell "past the end" from
        // "no history".
        EXPECT_EQ(entries.total, 5U);
        const auto groups = log.groups(test.offset, test.limit);
        std::vector<std::string> starts;
        for (const auto& group : groups.groups)
            starts.push_back(group.start_time.substr(0, 10));
        EXPECT_EQ(starts, test.group_starts);
        EXPECT_EQ(groups.total, 5U);
    }
}

TEST(HistoryGroups, IdsStayTheSameWhileTheLogGrows)
{
    // Three groups: an old line without markers, a finished transaction, and one that is still
    // open at the end of the file.
    LogFile log("[2009-03-01 10:21] upgraded old (1-1 -> 2-1)\n"
                "[2024-01-01T10:00:00+0100] [ALPM] transaction started\n"
                "[2024-01-01T10:00:01+0100] [ALPM] installed a (1-1)\n"
                "[2024-01-01T10:00:02+0100] [ALPM] transaction completed\n"
                "[2024-01-02T10:00:00+0100] [ALPM] transaction started\n"
                "[2024-01-02T10:00:01+0100] [ALPM] installed b (1-1)\n");
    // Read before the append, so these ids come from the shorter file.
    const auto before = log.groups();
    // Continues the open transaction and closes it, then adds a new one. Just the new one may get
    // a new id.
    log.append("[2024-01-02T10:00:02+0100] [ALPM] installed c (1-1)\n"
               "[2024-01-02T10:00:03+0100] [ALPM] transaction completed\n"
               "[2024-01-03T10:00:00+0100] [ALPM] transaction started\n"
               "[2024-01-03T10:00:01+0100] [ALPM] removed a (1-1)\n"
               "[2024-01-03T10:00:02+0100] [ALPM] transaction completed\n");
    const auto after = log.groups();
    // These stop the test on a wrong number of groups, before the loop below indexes both lists.
    ASSERT_EQ(before.groups.size(), 3U);
    ASSERT_EQ(after.groups.size(), 4U);
    // The list is newest first, so the one new group takes index 0 and pushes each earlier group
    // down by one.
    for (std::size_t i = 0; i < before.groups.size(); ++i)
        EXPECT_EQ(after.groups[i + 1].id, before.groups[i].id) << i;
    // The open transaction went on in the grown log, under the same id.
    EXPECT_EQ(summary_of(after.groups[1]),
              "2024-01-02T10:00:00+0100..2024-01-02T10:00:03+0100: installed b installed c");
    EXPECT_NE(after.groups[0].id, after.groups[1].id);
}

// Large enough to be read in several parts at once. The border between two parts falls at
// size * i / n for n parts (at most sixteen): every line that starts right at a border, or
// right before it, is read once, by the reader of the part it starts in, and a group that
// runs across a border is one group. Every third group is a transaction; the others are runs
// of an old pacman without transaction lines, an hour apart.
TEST(History, LargeLogsReadInPartsGiveWhatOneReadingGives)
{
    // 33 MiB, or 34603008 bytes. The text is filled to exactly this size, since the borders are
    // calculated from it.
    constexpr std::size_t k_size = 33 * 1024 * 1024;
    const std::string stamp = "[2024-01-01T10:00:00+0100] ";
    // One hour further for each group: group 25 gives "[2010-01-02 01:00] ". The 79 groups of this
    // test reach no further than the fourth day.
    const auto old_stamp = [](std::size_t group) {
        char text[64];
        std::snprintf(text, sizeof text, "[2010-01-%02zu %02zu:00] ", group / 24 + 1, group % 24);
        return std::string(text);
    };
    // With 0 a group's first line starts exactly at the border and belongs to the part that begins
    // there. With 1 it starts in the last byte of the part before, whose reader has to follow it
    // across the border.
    for (const std::size_t shift : {0, 1}) {
        SCOPED_TRACE("groups starting " + std::to_string(shift) + " bytes before each border");
        // The set sorts the borders and drops duplicates, as 1/2 and 2/4 fall on the same byte.
        // For 2 to 16 parts 79 are left, so the test covers each of these numbers of parts without
        // knowing which one the reader picks.
        std::set<std::size_t> borders;
        for (std::size_t n = 2; n <= 16; ++n)
            for (std::size_t i = 1; i < n; ++i)
                borders.insert(k_size * i / n - shift);
        std::string text;
        std::size_t groups_written = 0;
        std::size_t actions = 0;
        // A group of one to seven actions at each border, filler in between.
        const auto group = [&] {
            // The size of a group follows from its number, from 1 to 7 actions, so the checks
            // below can work it out again without storing it.
            const std::size_t count = groups_written % 7 + 1;
            const bool transaction = groups_written % 3 == 0;
            // Outside a transaction: the actions of a log that begins within one, which end
            // at a long pause (the first group, at offset 0, is a transaction).
            const std::string prefix =
                (transaction ? stamp : old_stamp(groups_written)) + "[ALPM] ";
            if (transaction)
                text += prefix + "transaction started\n";
            // The name holds the number of the group and of the action, so an action that ends up
            // in the wrong group can be recognised.
            for (std::size_t a = 0; a < count; ++a, ++actions)
                text += prefix + "upgraded package-" + std::to_string(groups_written) + "-" +
                        std::to_string(a) + " (1.0-1 -> 1.1-1)\n";
            if (transaction)
                text += prefix + "transaction completed\n";
            ++groups_written;
        };
        // Appends scriptlet lines, which are no actions, until the text is exactly offset bytes
        // long. At least 45 bytes must be missing, the length of a filler line without dots; with
        // less, the length below would wrap around. The closest borders are more than 144000 bytes
        // apart, far more than a group takes.
        const auto fill_to = [&](std::size_t offset) {
            // A filler line has 27 + 17 + 100 + 1 = 145 bytes. The loop runs while more than 200
            // are missing, so it leaves at least 56 for the last line.
            while (offset - text.size() > 200)
                text += stamp + "[ALPM-SCRIPTLET] " + std::string(100, '.') + "\n";
            // The 18 stands for the tag with its blank, 17 bytes, and the line feed. With 56 bytes
            // missing this gives 56 - 27 - 18 = 11 dots, and the line fills the gap exactly.
            text += stamp + "[ALPM-SCRIPTLET] " +
                    std::string(offset - text.size() - stamp.size() - 18, '.') + "\n";
        };
        for (const std::size_t border : borders) {
            fill_to(border);
            // If the filler missed the border, the test would still pass without testing anything
            // at it, so the position is checked before each group.
            ASSERT_EQ(text.size(), border);
            group();
        }
        // Brings the text to the full size after the last group; a shorter file would have its
        // borders elsewhere.
        fill_to(k_size);

        const LogFile log(text);
        // The page is limited to three entries, but the total must cover the whole log: a line
        // read twice at a border, or not at all, changes it.
        EXPECT_EQ(log.entries(0, 3).total, actions);
        // A limit of 1000 is enough for all 79 groups, so the loop below sees each of them.
        const auto groups = log.groups(0, 1000);
        ASSERT_EQ(groups.total, groups_written);
        for (std::size_t g = 0; g < groups.groups.size(); ++g) {
            // Turns the position in the newest-first list back into the order of writing: g = 0 is
            // the group written last.
            const std::size_t i = groups_written - 1 - g;
            // A group split at a border would have too few actions, one merged with its neighbour
            // too many.
            EXPECT_EQ(groups.groups[g].entries.size(), i % 7 + 1) << g;
            EXPECT_EQ(groups.groups[g].entries.front().package,
                      "package-" + std::to_string(i) + "-0");
            // Group i was written at the i-th border in ascending order, so its id is that border.
            // An id counted from the start of a part instead of the file would fail here.
            EXPECT_EQ(groups.groups[g].id,
                      std::to_string(*std::next(borders.begin(), static_cast<std::ptrdiff_t>(i))));
        }
    }
}

// The commands themselves: the log comes from pacman.conf's LogFile.
TEST(HistoryCommand, AnswersFromTheConfiguredLog)
{
    // The commands take no path. The log is found through the system's pacman.conf, so the test
    // writes to the place that the fixture names.
    const auto system = fixture::SystemBuilder().build();
    write_file(system.log_file(), k_generations);
    // Offset 1 and limit 2: the newest action, the removal of vim, is skipped and the next two are
    // returned, while the total stays 9.
    const auto entries = fixture::run_backend(system, {"history", "1", "2"});
    ASSERT_EQ(entries.exit_code, 0) << entries.err;
    EXPECT_EQ(
        entries.out,
        R"({"entries":[)"
        R"({"timestamp":"2024-01-31T10:20:33+0100","action":"upgraded","package":"1password","old_version":"8.10.23-1","new_version":"1:8.10.24-1"},)"
        R"({"timestamp":"2024-01-31T10:20:32+0100","action":"downgraded","package":"vim","old_version":"9.1.0-1","new_version":"9.0.2-1"}],"total":9})"
        "\n");
    const auto groups = fixture::run_backend(system, {"history-groups"});
    ASSERT_EQ(groups.exit_code, 0) << groups.err;
    const auto document = fixture::parse_object(groups.out);
    EXPECT_EQ(document.at("total").as_int64(), 6);
    EXPECT_EQ(document.at("groups").as_array().size(), 6U);
    // The default page sizes: 50 entries, 20 groups.
    std::string many;
    // 60 transactions are more than both defaults, so the page sizes below come from the limits
    // and not from the end of the log. No transaction has an end line; each is closed by the next
    // start.
    for (int i = 0; i < 60; ++i)
        many += "[2024-01-01T10:00:00+0100] [ALPM] transaction started\n"
                "[2024-01-01T10:00:00+0100] [ALPM] installed p (1-1)\n";
    write_file(system.log_file(), many);
    // Called without operands, so that the defaults apply.
    EXPECT_EQ(fixture::parse_object(fixture::run_backend(system, {"history"}).out)
                  .at("entries")
                  .as_array()
                  .size(),
              50U);
    EXPECT_EQ(fixture::parse_object(fixture::run_backend(system, {"history-groups"}).out)
                  .at("groups")
                  .as_array()
                  .size(),
              20U);
}

TEST(HistoryCommand, ErrorsNameTheLogOrTheOperand)
{
    // The builder makes no log file, which the first two cases need. The two limit cases run on
    // the same system and still report the limit, so the operands are checked before the log is
    // opened.
    const auto system = fixture::SystemBuilder().build();
    const std::string log = system.log_file().string();
    // operands starts with the command's name, which is also the label shown on a failure.
    struct ErrorCase {
        std::vector<std::string> operands;
        std::string message;
    };
    // No log yet: pacman has never written one, or LogFile names the wrong file.
    const ErrorCase missing[] = {
        {{"history"}, "reading pacman log '" + log + "': No such file or directory"},
        {{"history-groups"}, "reading pacman log '" + log + "': No such file or directory"},
        {{"history", "0", "0"}, "limit must be between 1 and 1000"},
        {{"history-groups", "0", "1001"}, "limit must be between 1 and 1000"},
    };
    for (const auto& test : missing) {
        const auto result = fixture::run_backend(system, test.operands);
        EXPECT_EQ(result.exit_code, 1) << test.operands[0];
        // The error is given twice: as a JSON object on stdout for the caller, and as plain text
        // with the program's name on stderr.
        EXPECT_EQ(result.out, "{\"error\":\"" + test.message + "\"}\n");
        EXPECT_EQ(result.err, "larkspur-backend: " + test.message + "\n");
    }
    // A directory in the log's place can be opened for reading, but reading it fails. This checks
    // that such a late error also names the log and does not pass for an empty history.
    fs::create_directories(system.log_file());
    const auto directory = fixture::run_backend(system, {"history"});
    EXPECT_EQ(directory.exit_code, 1);
    EXPECT_EQ(directory.out, "{\"error\":\"reading pacman log '" + log + "': Is a directory\"}\n");
}

// What pacman itself writes when it removes a package from the fixture system.
TEST(HistoryCommand, ReadsTheLinesPacmanWrites)
{
    // Without root the removals below could not work, so the test is skipped rather than failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "pacman changes the system only as root";
    const auto system = fixture::SystemBuilder()
                            .installed({.name = "alpha", .version = "1.0-1"})
                            .installed({.name = "beta", .version = "2.0-1"})
                            .build();
    // Two separate runs make two transactions. beta goes first, so alpha is the newest in both
    // views.
    const auto removal = fixture::run_pacman(system, {"-R", "--noconfirm", "beta"});
    // Stops the test here if pacman failed, with its output, as the log would then lack the lines
    // that are checked below.
    ASSERT_EQ(removal.exit_code, 0) << removal.out << removal.err;
    const auto second = fixture::run_pacman(system, {"-R", "--noconfirm", "alpha"});
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;

    const auto groups = fixture::run_backend(system, {"history-groups"});
    ASSERT_EQ(groups.exit_code, 0) << groups.err;
    const auto document = fixture::parse_object(groups.out);
    ASSERT_EQ(document.at("total").as_int64(), 2);
    // A reference into document, which has to stay alive for the checks that follow.
    const auto& newest = document.at("groups").as_array()[0].as_object();
    EXPECT_EQ(fixture::field_of_each(newest, "entries", "package"),
              std::vector<std::string>{"alpha"});
    // The version of a removed package is reported as the old one, here taken from a line that
    // pacman wrote and not from a sample.
    EXPECT_EQ(fixture::field_of_each(newest, "entries", "old_version"),
              std::vector<std::string>{"1.0-1"});
    EXPECT_EQ(newest.at("removed_count").as_int64(), 1);
    // pacman's own timestamps: ISO 8601 with the offset.
    const std::string start = newest.at("start_time").as_string().c_str();
    // A timestamp such as 2024-01-01T10:00:00+0100 has 24 characters, with the T at index 10. The
    // exact time is not known to the test, so just the form is checked.
    EXPECT_EQ(start.size(), 24U) << start;
    EXPECT_EQ(start[10], 'T') << start;

    // The ungrouped view of the same log, again with the later removal first.
    const auto entries = fixture::parse_object(fixture::run_backend(system, {"history"}).out);
    EXPECT_EQ(fixture::field_of_each(entries, "entries", "package"),
              (std::vector<std::string>{"alpha", "beta"}));
}

} // namespace
} // namespace larkspur
