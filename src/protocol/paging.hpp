#pragma once

// Pages of a list, as every paged view cuts them: `offset` items skipped, at most `limit` kept.
// validate_pagination has checked the operands; any offset is allowed, past the end is empty.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace larkspur {

// Positions [first, first + count) of a list of `total` items.
struct PageRange {
    std::size_t first = 0;
    std::size_t count = 0;
};

// The page of a list in its own order.
constexpr PageRange page_range(std::size_t total, std::uint64_t offset, std::uint64_t limit)
{
    if (offset >= total)
        return {};
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, total - offset));
    return {static_cast<std::size_t>(offset), count};
}

// The page of a list shown newest first while it is stored oldest first: the positions, in
// stored order, of the items the page shows.
constexpr PageRange newest_first_page(std::size_t total, std::uint64_t offset, std::uint64_t limit)
{
    const PageRange page = page_range(total, offset, limit);
    return {total - page.first - page.count, page.count};
}

// The items of the page of `items` in its own order.
template <class Items> Items page_of(Items items, std::uint64_t offset, std::uint64_t limit)
{
    const PageRange page = page_range(items.size(), offset, limit);
    const auto first = items.begin() + static_cast<std::ptrdiff_t>(page.first);
    return Items(std::make_move_iterator(first),
                 std::make_move_iterator(first + static_cast<std::ptrdiff_t>(page.count)));
}

} // namespace larkspur
