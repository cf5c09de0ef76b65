#pragma once

#include <string>
#include <string_view>

namespace larkspur {

// The white space of the C locale's isspace: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view k_c_space = " \t\n\v\f\r";

bool is_c_space(char c);

// `text` without the C white space at either end.
std::string_view trim(std::string_view text);

// "1 package", "3 packages".
std::string count_of(std::size_t count, std::string_view one, std::string_view many);

// A directory as libalpm keeps its directories and a path is put after it: with one '/' at the
// end, added when it has none ("" becomes "/").
std::string with_trailing_slash(std::string directory);

bool is_ascii(std::string_view text);

// Length of the valid UTF-8 sequence that starts at text[i] (a byte of 0x80 or above), or 0
// when it is not one: overlong forms, surrogates and values above U+10FFFF are invalid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// Length of the longest prefix of `text` that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The full Unicode lower-case mapping of `text` (ICU, root locale, so that no language's
// special rules apply). Bytes that are not valid UTF-8 pass through unchanged.
std::string to_lower(std::string_view text);

// Case-insensitive containment: whether the lower-cased `text` contains `needle_lower`, which
// must already be lower-cased with to_lower. ASCII text takes a fast path that gives exactly
// what the full mapping gives: the full mapping turns ASCII into ASCII by A-Z -> a-z alone.
class LowerCaseMatcher {
public:
    explicit LowerCaseMatcher(std::string needle_lower);

    bool matches(std::string_view text) const;
    const std::string& needle() const { return m_needle; }

private:
    std::string m_needle;
    bool m_needle_ascii;
};

} // namespace larkspur
