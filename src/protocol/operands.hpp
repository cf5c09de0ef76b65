#pragma once

// The operands of a command, by argv position (2 onward), converted by their kind. A conversion
// never fails: what does not convert counts as absent. What must keep a syntax (names, plans) is
// checked here too, and text outside it is a usage error: the command line cannot be a request.

#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// An unsigned decimal machine word; a leading "+" is allowed, nothing else.
std::optional<std::uint64_t> parse_count(std::string_view text);

class Operands {
public:
    // `args` is the whole argument vector: program, command word, operands.
    explicit Operands(std::span<const char* const> args) : m_args(args) {}

    std::optional<std::string_view> at(std::size_t position) const;

    // A usage error naming the first operand after the first `taken` ones, "unexpected operand
    // 'TEXT'" (an empty one too): a command line with more than its command reads cannot be a
    // request, and a misplaced operand must not pass unnoticed.
    Result<> refuse_beyond(std::size_t taken) const;

    std::uint64_t count(std::size_t position, std::uint64_t fallback) const;
    // A usage error naming `what` when the position is missing.
    Result<std::string> required_text(std::size_t position, std::string_view what) const;
    // required_text that passes check_package_name.
    Result<std::string> package_name(std::size_t position, std::string_view what) const;
    // optional_text that passes check_package_name when present.
    Result<std::optional<std::string>> optional_package_name(std::size_t position) const;
    // The empty string counts as absent.
    std::optional<std::string> optional_text(std::size_t position) const;
    // The empty string and the exact word "all" count as absent.
    std::optional<std::string> optional_filter_text(std::size_t position) const;
    // "installed" -> true, "not-installed" -> false, anything else -> no filter.
    std::optional<bool> installed_filter(std::size_t position) const;
    // True only for the exact text "true".
    bool flag(std::size_t position) const;
    // Comma-separated names, each trimmed of white space, empty entries dropped.
    std::vector<std::string> name_list(std::size_t position) const;
    // name_list whose every entry passes check_ignore_pattern.
    Result<std::vector<std::string>> ignore_list(std::size_t position) const;
    // The plan of a preflight a changing command must match, lowercased: absent or empty means
    // none; anything but 64 hexadecimal digits is a usage error.
    Result<std::optional<std::string>> plan(std::size_t position) const;

private:
    std::span<const char* const> m_args;
};

// How many operands a command's synopsis names, one a word: "NAME [repo]" takes 2, "" none.
std::size_t operands_named(std::string_view synopsis);

// A package name: makepkg's characters (letters, digits, @ . _ + -), not empty. Else a usage
// error naming the text.
Result<> check_package_name(std::string_view name);

inline constexpr std::size_t k_max_ignore_pattern_bytes = 256;

// A name of the packages to ignore: a package name's characters and the glob characters IgnorePkg
// understands (* ? [ ] !), not empty, at most 256 bytes. Else a usage error.
Result<> check_ignore_pattern(std::string_view pattern);

inline constexpr std::size_t k_max_query_bytes = 256;
inline constexpr std::uint64_t k_max_page_limit = 1000;

// A limit from 1 to 1000; any offset.
Result<> validate_pagination(std::uint64_t offset, std::uint64_t limit);

// No control character (Unicode category Cc), valid UTF-8, at most 256 bytes.
Result<> validate_search_query(std::string_view query);

} // namespace larkspur
