/*
 * Helpers for byte strings that may hold UTF-8: trimming, small formatting, validation,
 * lower-casing and case-insensitive search. Validation is built in layers, with single sequences
 * measured first, then prefixes, then whole texts. Lower-casing uses that prefix length to cut a
 * text into valid runs, which go through ICU, and stray bytes, which are copied. Pure ASCII skips
 * ICU altogether, and the matcher relies on the same split to avoid allocating for ASCII texts.
 */
#include "core/text.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <vector>

namespace larkspur {

namespace {

constexpr char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lower-cases one valid UTF-8 run with ICU into `out`.
void append_lower_utf8(std::string& out, std::string_view run)
{
    // Both buffers belong to the thread, so later calls reuse their capacity and concurrent calls
    // do not share them.
    thread_local std::vector<UChar> wide;
    thread_local std::vector<UChar> lowered;
    UErrorCode status = U_ZERO_ERROR;
    int32_t wide_length = 0;
    // UTF-16 never needs more units than UTF-8 has bytes: one for a sequence of 1 to 3 bytes, two
    // for 4 bytes. The extra unit is for the NUL.
    wide.resize(run.size() + 1);
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, run.data(),
                  static_cast<int32_t>(run.size()), &status);
    if (U_FAILURE(status)) {
        out.append(run);
        return;
    }
    // The full mapping can grow a text (U+0130 becomes two code points).
    lowered.resize(static_cast<std::size_t>(wide_length) * 3 + 1);
    status = U_ZERO_ERROR;
    const int32_t lowered_length =
        u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), wide_length,
                     "", &status);
    if (U_FAILURE(status)) {
        out.append(run);
        return;
    }
    int32_t utf8_length = 0;
    // ICU functions return at once when the status already holds a failure. The sizing call below
    // leaves a buffer overflow error behind, so the status is reset before the real conversion
    // too.
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &utf8_length, lowered.data(), lowered_length, &status);
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(utf8_length));
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data() + start, utf8_length, nullptr, lowered.data(), lowered_length, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
        // Takes back the bytes added for the result, so that the run is appended once, unchanged.
        out.resize(start);
        out.append(run);
    }
}

} // namespace

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_c_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_c_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Zero takes the plural: "0 packages".
std::string count_of(std::size_t count, std::string_view one, std::string_view many)
{
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string with_trailing_slash(std::string directory)
{
    if (!directory.ends_with('/'))
        directory.push_back('/');
    return directory;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    // Only the second byte has a range that depends on the lead. E0 80 would be overlong, ED A0
    // would start a surrogate, F0 80 would be overlong and F4 90 would lie above U+10FFFF.
    unsigned char min_second = 0x80, max_second = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            min_second = 0xA0;
        if (lead == 0xED)
            max_second = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            min_second = 0x90;
        if (lead == 0xF4)
            max_second = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below: a sequence cut off by the end of the text would be read
    // past it.
    if (i + length > text.size())
        return 0;
    if (byte(i + 1) < min_second || byte(i + 1) > max_second)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    return length;
}

std::size_t valid_utf8_prefix(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0)
            return i;
        i += length;
    }
    return i;
}

bool is_valid_utf8(std::string_view text)
{
    return valid_utf8_prefix(text) == text.size();
}

bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string to_lower(std::string_view text)
{
    std::string out;
    if (is_ascii(text)) {
        out.resize(text.size());
        std::transform(text.begin(), text.end(), out.begin(), ascii_lower);
        return out;
    }
    out.reserve(text.size());
    // Lower-case each valid stretch as a whole (final sigma looks at its neighbours) and keep
    // each invalid byte as it is.
    while (!text.empty()) {
        const std::size_t valid = valid_utf8_prefix(text);
        if (valid > 0)
            append_lower_utf8(out, text.substr(0, valid));
        if (valid < text.size())
            out.push_back(text[valid]);
        // Drops the run and the one invalid byte after it. For "A\xFFB" the rounds take 2 bytes,
        // then 1; the min is for that last round, where valid + 1 would be 2.
        text.remove_prefix(std::min(text.size(), valid + 1));
    }
    return out;
}

// The flag is computed from the member, not the moved-from parameter, which works because m_needle
// is declared first.
LowerCaseMatcher::LowerCaseMatcher(std::string needle_lower)
    : m_needle(std::move(needle_lower)), m_needle_ascii(is_ascii(m_needle))
{
}

bool LowerCaseMatcher::matches(std::string_view text) const
{
    if (m_needle.empty())
        return true;
    if (!is_ascii(text))
        return to_lower(text).find(m_needle) != std::string::npos;
    // ASCII text stays ASCII when lower-cased, so a needle with other bytes cannot occur in it.
    if (!m_needle_ascii || m_needle.size() > text.size())
        return false;
    const auto found = std::search(text.begin(), text.end(), m_needle.begin(), m_needle.end(),
                                   [](char a, char b) { return ascii_lower(a) == b; });
    return found != text.end();
}

} // namespace larkspur
