/*
 * Checks split_name_version against a table of names that split and names that must give nothing.
 */
#include "core/package_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace larkspur {
namespace {

TEST(SplitNameVersion, AtTheLastTwoDashesWithNoPartEmpty)
{
    // In "lib32-mesa-1:23.3.1-1" the last two dashes stand before "1:23.3.1" and "1", so the name
    // keeps its own dash. "a--1" has its two dashes but an empty part between them.
    const struct {
        std::string_view text;
        std::optional<std::pair<std::string, std::string>> split;
    } cases[] = {
        {"bash-5.2.021-1", {{"bash", "5.2.021-1"}}},
        {"lib32-mesa-1:23.3.1-1", {{"lib32-mesa", "1:23.3.1-1"}}},
        {"a-1-1", {{"a", "1-1"}}},
        {"a-1", std::nullopt},
        {"a-1-", std::nullopt},
        {"a--1", std::nullopt},
        {"-1-1", std::nullopt},
        {"--", std::nullopt},
        {"plain", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto split = split_name_version(c.text);
        // Presence is compared first, so both optionals hold a value when the parts are read.
        ASSERT_EQ(split.has_value(), c.split.has_value()) << c.text;
        if (split) {
            EXPECT_EQ(split->name, c.split->first) << c.text;
            EXPECT_EQ(split->version, c.split->second) << c.text;
        }
    }
}

} // namespace
} // namespace larkspur
