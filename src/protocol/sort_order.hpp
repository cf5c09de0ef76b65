#pragma once

// The one way the paged views sort: stable, in either direction, equal keys in their original
// order both ways.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace larkspur {

enum class SortDirection { ascending, descending };

// The direction operand: "desc" descends; any other word, or none, ascends.
inline SortDirection sort_direction_of(const std::optional<std::string>& word)
{
    return word == "desc" ? SortDirection::descending : SortDirection::ascending;
}

// The direction is turned inside the comparator rather than by reversing the result, so that
// equal keys keep their original order when descending too.
template <class T, class Less>
void stable_sort_directed(std::vector<T>& items, SortDirection direction, Less less)
{
    const bool ascending = direction == SortDirection::ascending;
    std::stable_sort(items.begin(), items.end(),
                     [&](const T& a, const T& b) { return ascending ? less(a, b) : less(b, a); });
}

} // namespace larkspur
