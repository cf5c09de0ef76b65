/*
 * Turns strings and numbers into JSON text by appending to the caller's string, so a whole
 * document grows in one buffer. The append template in the header chooses among these functions by
 * type. printable_line builds on append_string and then undoes part of its escaping.
 */
#include "core/json_write.hpp"

#include "core/text.hpp"

#include <charconv>
#include <cmath>

namespace larkspur::json {

namespace {

constexpr char k_hex[] = "0123456789abcdef";

} // namespace

std::string printable_line(std::string_view text)
{
    std::string quoted;
    append_string(quoted, text);
    std::string line;
    line.reserve(quoted.size());
    // Starts at 1 and stops before the last byte to leave out the surrounding quotes; quoted[i +
    // 1] is therefore at most the closing quote.
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        // Skips the first backslash of a pair and copies the second at once, so that the second is
        // not taken for the start of another escape. \" becomes ", while \n stays as two
        // characters.
        if (quoted[i] == '\\' && (quoted[i + 1] == '"' || quoted[i + 1] == '\\'))
            ++i;
        line.push_back(quoted[i]);
    }
    return line;
}

void append_string(std::string& out, std::string_view text)
{
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the longest run that needs no escaping in one go.
        std::size_t run = i;
        while (run < text.size()) {
            const auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80)
                break;
            ++run;
        }
        out.append(text.substr(i, run - i));
        i = run;
        if (i == text.size())
            break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(text, i);
            if (length == 0) {
                // U+FFFD in UTF-8. Only one byte is consumed, so a valid character right after a
                // broken one is kept.
                out.append("\xEF\xBF\xBD");
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
            out.append("\\u00");
            out.push_back(k_hex[c >> 4]);
            out.push_back(k_hex[c & 0xF]);
        }
        ++i;
    }
    out.push_back('"');
}

namespace detail {

void append_signed(std::string& out, std::int64_t value)
{
    // The longest value, -9223372036854775808, takes 20 characters. to_chars writes no closing
    // NUL, so the end comes from result.ptr.
    char buffer[24];
    const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value);
    out.append(buffer, result.ptr);
}

void append_unsigned(std::string& out, std::uint64_t value)
{
    char buffer[24];
    const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value);
    out.append(buffer, result.ptr);
}

void append_double(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308.
    char buffer[32];
    const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value);
    out.append(buffer, result.ptr);
}

} // namespace detail

} // namespace larkspur::json
