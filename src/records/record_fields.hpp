#pragma once

// Fields of the records that several answers spell alike, written once.

#include <optional>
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

// The reason a word names; nothing for another word.
constexpr std::optional<InstallReason> parse_reason_word(std::string_view word)
{
    if (word == "explicit")
        return InstallReason::explicitly;
    if (word == "dependency")
        return InstallReason::dependency;
    return std::nullopt;
}

} // namespace larkspur
