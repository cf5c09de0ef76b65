// The counts of a group's kinds of action.

#include "domain/pacman_log/groups.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspur::pacman_log {
namespace {

struct CountCase {
    std::vector<std::string> actions;
    ActionCounts counts;
};

TEST(CountActions, OnePerEntryOfACountedKind)
{
    const CountCase cases[] = {
        {{}, {}},
        {{"upgraded", "removed", "upgraded"}, {.upgraded = 2, .removed = 1}},
        {{"installed", "downgraded", "reinstalled", "installed"},
         {.installed = 2, .downgraded = 1, .reinstalled = 1}},
        // other actions count nowhere, so the counts add up to less than the entries
        {{"purged", "", "Upgraded", "upgraded "}, {}},
        {{"removed", "purged"}, {.removed = 1}},
    };
    for (const auto& test : cases) {
        std::vector<LogEntry> entries;
        for (const auto& action : test.actions)
            entries.push_back({.timestamp = "t", .action = action, .package = "p"});
        const ActionCounts counts = count_actions(entries);
        EXPECT_EQ(counts.upgraded, test.counts.upgraded);
        EXPECT_EQ(counts.installed, test.counts.installed);
        EXPECT_EQ(counts.removed, test.counts.removed);
        EXPECT_EQ(counts.downgraded, test.counts.downgraded);
        EXPECT_EQ(counts.reinstalled, test.counts.reinstalled);
    }
}

} // namespace
} // namespace larkspur::pacman_log
