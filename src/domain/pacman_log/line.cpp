#include "domain/pacman_log/line.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace larkspur::pacman_log {

namespace {

constexpr std::size_t k_max_timestamp = 32;
constexpr std::int64_t k_no_day = std::numeric_limits<std::int64_t>::min();

std::uint64_t load8(const char* p)
{
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

std::uint32_t load4(const char* p)
{
    std::uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

constexpr std::uint64_t pattern8(const char (&text)[9])
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(text[i]);
    return value;
}

// Whether the first N - 1 bytes of `text` are `literal`, in word-sized loads rather than a
// call: this runs for every line of the log.
template <std::size_t N> bool same_bytes(const char* text, const char (&literal)[N])
{
    constexpr std::size_t n = N - 1;
    static_assert(n >= 4, "no literal is that short");
    if constexpr (n < 8) {
        return load4(text) == load4(literal) && load4(text + n - 4) == load4(literal + n - 4);
    } else {
        for (std::size_t at = 0; at + 8 <= n; at += 8)
            if (load8(text + at) != load8(literal + at))
                return false;
        return load8(text + n - 8) == load8(literal + n - 8);
    }
}

// Whether `text`, of `size` bytes, begins with `literal`.
template <std::size_t N>
bool has_prefix(const char* text, std::size_t size, const char (&literal)[N])
{
    return size >= N - 1 && same_bytes(text, literal);
}

template <std::size_t N> bool equals(const char* text, std::size_t size, const char (&literal)[N])
{
    return size == N - 1 && has_prefix(text, size, literal);
}

// The first 16 bytes of "2024-01-31T10:20:30+0100" (pacman 5.1 and later) or of
// "2012-05-01 10:20" (before): digits and separators where the two forms have them.
bool is_timestamp_head(const char* text)
{
    constexpr std::uint64_t k_high_bits = 0x8080808080808080;
    // XOR with the shape leaves 0 to 9 for a digit and 0 for the right separator.
    std::uint64_t first = load8(text) ^ pattern8("0000-00-");
    std::uint64_t second = load8(text + 8) ^ pattern8("00T00:00");
    if (text[10] == ' ')
        second &= ~(std::uint64_t{0xff} << 16);
    constexpr std::uint64_t k_separators_first = 0xff0000ff00000000;  // bytes 4 and 7
    constexpr std::uint64_t k_separators_second = 0x0000ff0000ff0000; // bytes 10 and 13
    const bool digits =
        (((first + 0x7676767676767676) | first | (second + 0x7676767676767676) | second) &
         k_high_bits) == 0;
    return digits && (first & k_separators_first) == 0 && (second & k_separators_second) == 0;
}

// ":SS+HHMM" or ":SS-HHMM" at text: the 8 bytes of an ISO timestamp after the minutes.
bool is_seconds_and_offset(const char* text)
{
    std::uint64_t bytes = load8(text) ^ pattern8(":00+0000");
    bytes &= ~(std::uint64_t{0xff} << 24); // the sign was checked
    constexpr std::uint64_t k_high_bits = 0x8080808080808080;
    return ((((bytes + 0x7676767676767676) | bytes) & k_high_bits) == 0) && (bytes & 0xff) == 0;
}

bool is_timestamp_tail(char c)
{
    return (c >= '0' && c <= '9') || c == ':' || c == '+' || c == '-' || c == '.' || c == 'Z';
}

// The end of a package name or a version: the first space or control byte from p on.
[[gnu::always_inline]] inline const char* end_of_word(const char* p, const char* end)
{
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    for (; end - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // min(byte, ' ') == byte exactly where byte <= ' ', as unsigned bytes
        const auto stops = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(bytes, space), bytes)));
        if (stops != 0)
            return p + std::countr_zero(stops);
    }
#endif
    while (p<end&& static_cast<unsigned char>(*p)> ' ')
        ++p;
    return p;
}

// Bit i is set where p[i] is a space or a control byte, for the 64 bytes at p.
std::uint64_t blanks_at(const char* p)
{
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        // min(byte, ' ') == byte exactly where byte <= ' ', as unsigned bytes
        const __m128i hits = _mm_cmpeq_epi8(_mm_min_epu8(bytes, space), bytes);
        mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits)))
                << (16 * i);
    }
    return mask;
#else
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
        if (static_cast<unsigned char>(p[i]) <= ' ')
            mask |= std::uint64_t{1} << i;
    return mask;
#endif
}

// "NAME (VERSION)" or "NAME (OLD -> NEW)" in [p, end), at most 63 bytes, from one mask of its
// blanks: exactly the one after the name, or that one and the two of the arrow. Reads up to
// k_read_slack bytes past `end`.
bool split_short_tail(const char* p, const char* end, std::string_view& package,
                      std::string_view& first, std::string_view& second)
{
    const auto size = static_cast<std::size_t>(end - p);
    const std::uint64_t blanks = blanks_at(p) & ((std::uint64_t{1} << size) - 1);
    if (blanks == 0)
        return false;
    const auto name_size = static_cast<std::size_t>(std::countr_zero(blanks));
    // " (" after a name, ")" at the end, a version of at least one byte in between
    if (name_size == 0 || size < name_size + 4 || p[name_size] != ' ' || p[name_size + 1] != '(' ||
        end[-1] != ')')
        return false;
    package = {p, name_size};
    const char* versions = p + name_size + 2;
    const std::uint64_t rest = blanks & (blanks - 1);
    if (rest == 0) {
        first = {versions, static_cast<std::size_t>(end - 1 - versions)};
        second = {};
        return true;
    }
    const auto arrow = static_cast<std::size_t>(std::countr_zero(rest));
    if (rest != ((std::uint64_t{1} << arrow) | (std::uint64_t{1} << (arrow + 3))) ||
        std::memcmp(p + arrow, " -> ", 4) != 0 || p + arrow == versions || p + arrow + 4 >= end - 1)
        return false;
    first = {versions, static_cast<std::size_t>(p + arrow - versions)};
    second = {p + arrow + 4, static_cast<std::size_t>(end - 1 - (p + arrow + 4))};
    return true;
}

// The same for a tail of any length, byte by byte.
bool split_long_tail(const char* p, const char* end, std::string_view& package,
                     std::string_view& first, std::string_view& second)
{
    const char* name_end = end_of_word(p, end);
    if (name_end == p || end - name_end < 4 || name_end[0] != ' ' || name_end[1] != '(' ||
        end[-1] != ')')
        return false;
    package = {p, static_cast<std::size_t>(name_end - p)};
    const char* versions = name_end + 2;
    const char* first_end = end_of_word(versions, end - 1);
    if (first_end == versions)
        return false;
    first = {versions, static_cast<std::size_t>(first_end - versions)};
    if (first_end == end - 1) {
        second = {};
        return true;
    }
    const char* second_begin = first_end + 4;
    if (end - 1 - first_end < 5 || std::memcmp(first_end, " -> ", 4) != 0 ||
        end_of_word(second_begin, end - 1) != end - 1)
        return false;
    second = {second_begin, static_cast<std::size_t>(end - 1 - second_begin)};
    return true;
}

// "installed NAME (VERSION)", "upgraded NAME (OLD -> NEW)" and the like.
void parse_action(const char* p, const char* end, LogLine& line)
{
    std::string_view action;
    const auto size = static_cast<std::size_t>(end - p);
    switch (*p) {
    case 'i':
        if (has_prefix(p, size, "installed "))
            action = k_installed;
        break;
    case 'u':
        if (has_prefix(p, size, "upgraded "))
            action = k_upgraded;
        break;
    case 'd':
        if (has_prefix(p, size, "downgraded "))
            action = k_downgraded;
        break;
    case 'r':
        if (has_prefix(p, size, "reinstalled "))
            action = k_reinstalled;
        else if (has_prefix(p, size, "removed "))
            action = k_removed;
        break;
    default: break;
    }
    if (action.empty())
        return;
    const char* name = p + action.size() + 1;
    std::string_view package, first, second;
    const bool split = end - name < 64 ? split_short_tail(name, end, package, first, second)
                                       : split_long_tail(name, end, package, first, second);
    if (!split)
        return;
    // pacman writes one version for an install, a removal and a reinstall, two for the others: a
    // line of another shape is damaged.
    const bool two_versions = action == k_upgraded || action == k_downgraded;
    if (second.empty() == two_versions)
        return;
    std::string_view old_version, new_version;
    if (second.empty()) {
        // A reinstalled package had the same version before and after.
        if (action != k_installed)
            old_version = first;
        if (action != k_removed)
            new_version = first;
    } else {
        old_version = first;
        new_version = second;
    }
    line.kind = LineKind::action;
    line.action = action;
    line.package = package;
    line.old_version = old_version;
    line.new_version = new_version;
}

// H. Hinnant's days from the civil date; the year has four digits here.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day)
{
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return k_no_day;
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

} // namespace

LineKind parse_log_line(std::string_view text, LogLine& line)
{
    line.kind = LineKind::other;
    const char* p = text.data();
    const char* end = p + text.size();
    while (end > p && (end[-1] == '\r' || end[-1] == ' ' || end[-1] == '\t'))
        --end;
    // "[" + 16 bytes of timestamp + "] " + at least one byte of message
    if (end - p < 20 || *p != '[' || !is_timestamp_head(p + 1))
        return line.kind;
    const char* close = p + 17;
    // The ISO form of pacman 5.1 on ends in ":SS+HHMM"; anything else is checked below.
    if (end - p > 26 && p[25] == ']' && (p[20] == '+' || p[20] == '-') &&
        is_seconds_and_offset(p + 17))
        close = p + 25;
    const char* const close_limit = std::min(end, p + 1 + k_max_timestamp);
    while (close < close_limit && *close != ']') {
        if (!is_timestamp_tail(*close))
            return line.kind;
        ++close;
    }
    if (close == close_limit || *close != ']' || end - close < 3 || close[1] != ' ')
        return line.kind;
    line.timestamp = {p + 1, static_cast<std::size_t>(close - p - 1)};
    const char* message = close + 2;

    enum class Tag { none, alpm, pacman } tag = Tag::none;
    if (*message == '[') {
        const auto size = static_cast<std::size_t>(end - message);
        if (has_prefix(message, size, "[ALPM] ")) {
            tag = Tag::alpm;
            message += 7;
        } else if (has_prefix(message, size, "[PACMAN] ")) {
            tag = Tag::pacman;
            message += 9;
        } else {
            return line.kind;
        }
        if (message == end)
            return line.kind;
    }
    const auto size = static_cast<std::size_t>(end - message);
    if (tag == Tag::alpm && *message == 't') {
        if (equals(message, size, "transaction started"))
            line.kind = LineKind::transaction_start;
        else if (equals(message, size, "transaction completed") ||
                 equals(message, size, "transaction interrupted") ||
                 equals(message, size, "transaction failed"))
            line.kind = LineKind::transaction_end;
        return line.kind;
    }
    if (tag != Tag::alpm && (has_prefix(message, size, "Running '") ||
                             equals(message, size, "synchronizing package lists") ||
                             equals(message, size, "starting full system upgrade"))) {
        line.kind = LineKind::command;
        return line.kind;
    }
    parse_action(message, end, line);
    line.legacy = tag != Tag::alpm;
    return line.kind;
}

std::int32_t MinuteClock::minutes_of(std::string_view timestamp)
{
    const auto number = [&](std::size_t at, std::size_t digits) {
        std::int64_t value = 0;
        for (std::size_t i = at; i < at + digits; ++i)
            value = value * 10 + (timestamp[i] - '0');
        return value;
    };
    const std::uint64_t date = load8(timestamp.data());
    const std::uint16_t date_end =
        static_cast<std::uint16_t>(timestamp[8] << 8 | static_cast<unsigned char>(timestamp[9]));
    if (!m_known || date != m_date || date_end != m_date_end) {
        m_known = true;
        m_date = date;
        m_date_end = date_end;
        m_days = days_from_civil(number(0, 4), number(5, 2), number(8, 2));
    }
    if (m_days == k_no_day)
        return k_no_minutes;
    std::int64_t minutes = m_days * 1440 + number(11, 2) * 60 + number(14, 2);
    // "+HHMM" or "-HHMM" at the end: local time is UTC plus the offset.
    const std::size_t sign = timestamp.size() - 5;
    if (timestamp.size() >= 21 && (timestamp[sign] == '+' || timestamp[sign] == '-') &&
        std::all_of(timestamp.begin() + static_cast<std::ptrdiff_t>(sign) + 1, timestamp.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
        const std::int64_t offset = number(sign + 1, 2) * 60 + number(sign + 3, 2);
        minutes += timestamp[sign] == '+' ? -offset : offset;
    }
    return static_cast<std::int32_t>(minutes);
}

} // namespace larkspur::pacman_log
