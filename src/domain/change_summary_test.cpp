/*
 * Checks the whole message text against a table of added and removed names.
 */
#include "domain/change_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspur {
namespace {

TEST(ChangesText, EachHalfOnlyWhenItNamesSomething)
{
    // The rows cover both halves, each half alone and neither, and counts of one and more, since
    // the noun changes between "package" and "packages".
    const struct {
        std::vector<std::string> added, removed;
        std::string text;
    } cases[] = {
        {{"a", "b"}, {"c"}, "installed 2 packages: a b; removed 1 package: c"},
        {{"a"}, {}, "installed 1 package: a"},
        {{}, {"c", "d", "e"}, "removed 3 packages: c d e"},
        {{}, {}, ""},
        // In the order given, not sorted.
        {{"zsh", "bash"}, {}, "installed 2 packages: zsh bash"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(changes_text(c.added, c.removed), c.text);
}

} // namespace
} // namespace larkspur
