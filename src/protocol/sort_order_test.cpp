/*
 * Checks that directed sorting is stable both ways and that one exact word selects descending
 * order.
 */
#include "protocol/sort_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace larkspur {
namespace {

using Item = std::pair<int, std::string>;

std::vector<Item> sorted(SortDirection direction)
{
    // The letters record the input order of equal keys. Reversing an ascending result would put
    // "c" before "a", which the descending expectation rules out.
    std::vector<Item> items = {{2, "a"}, {1, "b"}, {2, "c"}, {1, "d"}, {3, "e"}};
    stable_sort_directed(items, direction,
                         [](const Item& x, const Item& y) { return x.first < y.first; });
    return items;
}

TEST(StableSortDirected, EqualKeysKeepTheirOrderInBothDirections)
{
    EXPECT_EQ(sorted(SortDirection::ascending),
              (std::vector<Item>{{1, "b"}, {1, "d"}, {2, "a"}, {2, "c"}, {3, "e"}}));
    EXPECT_EQ(sorted(SortDirection::descending),
              (std::vector<Item>{{3, "e"}, {2, "a"}, {2, "c"}, {1, "b"}, {1, "d"}}));
}

TEST(SortDirectionOf, OnlyDescDescends)
{
    EXPECT_EQ(sort_direction_of("desc"), SortDirection::descending);
    // Neither another case nor a longer word beginning with "desc" is taken for it.
    for (const char* word : {"asc", "DESC", "", "descending"})
        EXPECT_EQ(sort_direction_of(word), SortDirection::ascending) << word;
    EXPECT_EQ(sort_direction_of(std::nullopt), SortDirection::ascending);
}

} // namespace
} // namespace larkspur
