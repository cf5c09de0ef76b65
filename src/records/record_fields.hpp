#pragma once

// The fields of the front end's package records as both programs fill them, from libalpm's
// packages or from our own records alike: one spelling of each.

#include "core/vercmp.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspur {

// Why a package is installed, as libalpm's alpm_pkgreason_t tells it apart.
enum class InstallReason { explicitly, dependency };

constexpr InstallReason install_reason(bool dependency)
{
    return dependency ? InstallReason::dependency : InstallReason::explicitly;
}

// "explicit" or "dependency": the words of every record and operand that names a reason.
constexpr std::string_view reason_word(InstallReason reason)
{
    return reason == InstallReason::dependency ? "dependency" : "explicit";
}

inline std::string reason_word(bool dependency)
{
    return std::string(reason_word(install_reason(dependency)));
}

// The reason a word names; nothing for another word.
constexpr std::optional<InstallReason> parse_reason_word(std::string_view word)
{
    if (word == "explicit")
        return InstallReason::explicitly;
    if (word == "dependency")
        return InstallReason::dependency;
    return std::nullopt;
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
