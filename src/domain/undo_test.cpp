// What reverses a history group, and the group read back from a real log by its id.

#include "domain/undo.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace larkspur {
namespace {

// Builds an entry as the log reader would give it. The timestamp is the same for all, since
// reverse_group goes by the order of the entries and never reads it.
LogEntry action(const char* what, const char* package, std::optional<std::string> old_version,
                std::optional<std::string> new_version)
{
    return LogEntry{.timestamp = "2024-01-31T10:20:33+0100",
                    .action = what,
                    .package = package,
                    .old_version = std::move(old_version),
                    .new_version = std::move(new_version)};
}

TEST(ReverseGroup, EachPackageGoesBackToTheStateBeforeItsFirstAction)
{
    struct Case {
        const char* what;
        std::vector<LogEntry> entries;
        std::vector<PackageVersion> restore;
        std::vector<std::string> remove;
    };
    // Package `e` is absent both before its install and after its removal, so it appears in
    // neither list. Package `f` goes from 1-1 to 2-1 by way of a removal; its first action
    // decides, so it is restored at 1-1 and not listed for removal, although its last action was
    // an install.
    const Case cases[] = {
        {"an upgrade and a downgrade go back",
         {action("upgraded", "a", "1-1", "2-1"), action("downgraded", "b", "5-1", "4-1")},
         {{"a", "1-1"}, {"b", "5-1"}},
         {}},
        {"an install is removed, a removal installed again",
         {action("removed", "old", "1-1", std::nullopt),
          action("installed", "new", std::nullopt, "1-1")},
         {{"old", "1-1"}},
         {"new"}},
        {"a reinstall leaves nothing to undo", {action("reinstalled", "c", "1-1", "1-1")}, {}, {}},
        {"two actions on one package: from before the first to after the last",
         {action("upgraded", "d", "1-1", "2-1"), action("upgraded", "d", "2-1", "3-1"),
          action("installed", "e", std::nullopt, "1-1"),
          action("removed", "e", "1-1", std::nullopt)},
         {{"d", "1-1"}},
         {}},
        {"a removal then an install of another version",
         {action("removed", "f", "1-1", std::nullopt),
          action("installed", "f", std::nullopt, "2-1")},
         {{"f", "1-1"}},
         {}},
        {"no actions, nothing to undo", {}, {}, {}},
    };
    for (const auto& c : cases) {
        const GroupReversal reversal = reverse_group(c.entries);
        // The comparison includes the order within each list, which has to follow each package's
        // first action.
        EXPECT_EQ(reversal.restore, c.restore) << c.what;
        EXPECT_EQ(reversal.remove, c.remove) << c.what;
    }
}

// The log is written out byte by byte here because the ids under test are positions in it.
TEST(ReadHistoryGroup, FindsTheGroupByTheOffsetOfItsFirstLine)
{
    const fixture::TempDir dir("larkspur-undo-log");
    const std::string first = "[2024-01-01T10:00:00+0000] [ALPM] transaction started\n"
                              "[2024-01-01T10:00:01+0000] [ALPM] installed a (1-1)\n"
                              "[2024-01-01T10:00:02+0000] [ALPM] transaction completed\n";
    const std::string second = "[2024-01-02T10:00:00+0000] [ALPM] transaction started\n"
                               "[2024-01-02T10:00:01+0000] [ALPM] upgraded a (1-1 -> 2-1)\n"
                               "[2024-01-02T10:00:01+0000] [ALPM-SCRIPTLET] hello\n"
                               "[2024-01-02T10:00:02+0000] [ALPM] removed b (3-1)\n"
                               "[2024-01-02T10:00:03+0000] [ALPM] transaction completed\n";
    const auto log = dir.path() / "pacman.log";
    fixture::write_file(log, first + second);

    // The second group opens right after the first one's last line feed, so the length of `first`
    // is its offset and thereby its id.
    const auto group = read_history_group(log, std::to_string(first.size()));
    ASSERT_TRUE(group) << group.error().message;
    // Of the five lines in this group only the upgrade and the removal are package actions; the
    // start and completion lines and the scriptlet's output are left out.
    ASSERT_EQ(group->size(), 2U);
    EXPECT_EQ((*group)[0].action, "upgraded");
    EXPECT_EQ((*group)[1].package, "b");
    EXPECT_EQ(read_history_group(log, "0")->size(), 1U);

    // Not the first line of a group, no number, a number with more after it.
    for (const std::string& id :
         std::vector<std::string>{"1", std::to_string(first.size() + 1), "abc", "", "0x0", "+0"}) {
        // A more lenient parser would read "0x0" and "+0" as 0 and find the first group, which
        // does open at offset 0. The two ids that are plain numbers point one byte into a group's
        // opening line, so they show that an offset must match exactly and is not rounded to the
        // group around it.
        const auto none = read_history_group(log, id);
        ASSERT_FALSE(none) << id;
        EXPECT_EQ(none.error().message, "no transaction with id '" + id + "'");
    }
}

} // namespace
} // namespace larkspur
