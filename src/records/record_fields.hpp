#pragma once

// The fields of the front end's package records as both programs fill them, from libalpm's
// packages or from our own records alike: one spelling of each.

#include "core/vercmp.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspur {

// "dependency" or "explicit", as the records spell the install reason.
inline std::string reason_word(bool dependency)
{
    return dependency ? "dependency" : "explicit";
}

// An install or build date, none where the database records none (0).
inline std::optional<std::int64_t> recorded_date(std::int64_t date)
{
    if (date == 0)
        return std::nullopt;
    return date;
}

// A copy of an optional text.
inline std::optional<std::string> optional_string(const std::optional<std::string_view>& text)
{
    if (!text)
        return std::nullopt;
    return std::string(*text);
}

// Whether a repository's `offered` version is an update of the `installed` one: newer in
// libalpm's version order (a downgrade or the same version is none).
inline bool is_newer_version(std::string_view offered, std::string_view installed)
{
    return vercmp(offered, installed) > 0;
}

} // namespace larkspur
