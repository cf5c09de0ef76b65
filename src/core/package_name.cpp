/*
 * Tests names against a fixed ASCII set and splits package entries from the right; the split does
 * not check the characters of its parts.
 */
#include "core/package_name.hpp"

#include <algorithm>

namespace larkspur {

bool is_package_name_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
           c == '.' || c == '_' || c == '+' || c == '-';
}

bool is_package_name(std::string_view name)
{
    return !name.empty() && std::ranges::all_of(name, is_package_name_character);
}

std::optional<NameVersion> split_name_version(std::string_view text)
{
    const std::size_t rel = text.rfind('-');
    if (rel == std::string_view::npos || rel == 0 || rel + 1 == text.size())
        return std::nullopt;
    // "linux-zen-6.1-2" gives "linux-zen" and "6.1-2", both views into `text`; "a--1" fails
    // because the version is empty.
    const std::size_t ver = text.rfind('-', rel - 1);
    if (ver == std::string_view::npos || ver == 0 || ver + 1 == rel)
        return std::nullopt;
    return NameVersion{text.substr(0, ver), text.substr(ver + 1)};
}

} // namespace larkspur
