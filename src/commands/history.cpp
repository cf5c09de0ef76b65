#include "commands/history.hpp"

#include "core/file_io.hpp"
#include "protocol/output.hpp"
#include "config/pacman_conf.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sched.h>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace larkspur {

namespace {

// Lines are read in blocks of this size; a line longer than a block is no package action and
// is passed over without being held.
constexpr std::size_t k_block_size = std::size_t{256} * 1024;
// A large log is read in parts of at least this size, by up to k_max_readers threads at once.
constexpr std::uint64_t k_bytes_per_part = std::uint64_t{3} * 1024 * 1024;
constexpr std::uint64_t k_max_parts = 16;
constexpr std::size_t k_max_readers = 8;
// The lines of one page are read back in windows of at least this size.
constexpr std::size_t k_window_size = std::size_t{64} * 1024;
constexpr std::size_t k_max_timestamp = 32;
// The line reader may look this far past the end of a line; every buffer it reads from has
// this much room after its last line.
constexpr std::size_t k_read_slack = 64;
// Outside any transaction (logs of pacman before 4.2 have no transaction lines), actions more
// than this far apart were made by different runs of pacman.
constexpr std::int64_t k_outside_gap_minutes = 10;
constexpr std::int32_t k_no_minutes = std::numeric_limits<std::int32_t>::min();

Error system_error(int error)
{
    return Error::failure(std::strerror(error));
}

// Where one line lies in the file.
struct LineRef {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

enum class LineKind : std::uint8_t {
    other,
    action,
    transaction_start,
    transaction_end, // completed, interrupted or failed
    command,         // pacman starting a new operation
};

// What one line says. The views point into the line; only those of its kind are set.
struct LogLine {
    LineKind kind = LineKind::other;
    std::string_view timestamp;
    std::string_view action;
    std::string_view package;
    std::string_view old_version;
    std::string_view new_version;
};

constexpr std::string_view k_installed = "installed";
constexpr std::string_view k_upgraded = "upgraded";
constexpr std::string_view k_downgraded = "downgraded";
constexpr std::string_view k_reinstalled = "reinstalled";
constexpr std::string_view k_removed = "removed";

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

// Reads one line of any generation: "[TIME] [ALPM] upgraded ..." (pacman 4.2 and later),
// "[TIME] [PACMAN] upgraded ..." (pacman 4.1) and "[TIME] upgraded ..." (before), with either
// form of timestamp. Scriptlet output, hooks, warnings and other programs' tags are `other`.
// Fills `line` in place: this runs for every line of the log, and filling a new record each
// time costs more than reading the line.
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
    return line.kind;
}

// Minutes since 1970 of timestamps whose shape was checked, in UTC where they have an offset.
// Only compared with each other, so a timestamp without an offset counts its local time as
// UTC. The day of the last date is kept: the lines of one run share their date.
class MinuteClock {
public:
    std::int32_t minutes_of(std::string_view timestamp)
    {
        const auto number = [&](std::size_t at, std::size_t digits) {
            std::int64_t value = 0;
            for (std::size_t i = at; i < at + digits; ++i)
                value = value * 10 + (timestamp[i] - '0');
            return value;
        };
        const std::uint64_t date = load8(timestamp.data());
        const std::uint16_t date_end = static_cast<std::uint16_t>(
            timestamp[8] << 8 | static_cast<unsigned char>(timestamp[9]));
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

private:
    static constexpr std::int64_t k_no_day = std::numeric_limits<std::int64_t>::min();

    // H. Hinnant's days from the civil date; the year has four digits here.
    static std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day)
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

    bool m_known = false;
    std::uint64_t m_date = 0;
    std::uint16_t m_date_end = 0;
    std::int64_t m_days = 0;
};

// One line that matters for the history, as the scan found it. Packed to 16 bytes: a log
// has hundreds of thousands of them.
struct Event {
    std::uint64_t offset = 0;
    std::uint32_t length : 24 = 0; // lines are at most one block long
    LineKind kind = LineKind::other;
    std::int32_t minutes = k_no_minutes; // of an action's timestamp, where groups are wanted

    LineRef line() const { return {offset, length}; }
};
static_assert(sizeof(Event) == 16);
static_assert(k_block_size < (1U << 24));

// The events of the whole file, in file order, as the readers left them: one run per part.
class Events {
public:
    explicit Events(std::vector<std::vector<Event>> runs) : m_runs(std::move(runs))
    {
        for (const auto& run : m_runs) {
            m_starts.push_back(m_size);
            m_size += run.size();
        }
    }

    std::size_t size() const { return m_size; }

    const Event& operator[](std::size_t i) const
    {
        const auto run = static_cast<std::size_t>(
            std::upper_bound(m_starts.begin(), m_starts.end(), i) - m_starts.begin() - 1);
        return m_runs[run][i - m_starts[run]];
    }

    template <class Visit> void for_each(Visit visit) const
    {
        std::size_t i = 0;
        for (const auto& run : m_runs)
            for (const Event& event : run)
                visit(i++, event);
    }

private:
    std::vector<std::vector<Event>> m_runs;
    std::vector<std::size_t> m_starts;
    std::size_t m_size = 0;
};

// Bit i is set where p[i] is a line feed or a NUL byte, for the 64 bytes at p.
std::uint64_t separators_at(const char* p)
{
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, feed), _mm_cmpeq_epi8(bytes, zero));
        mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits)))
                << (16 * i);
    }
    return mask;
#else
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
        if (p[i] == '\n' || p[i] == '\0')
            mask |= std::uint64_t{1} << i;
    return mask;
#endif
}

// Hands every complete line of [line, end) to on_line(begin, stop) and returns where the
// unfinished last line starts.
template <class OnLine> const char* split_lines(const char* line, const char* end, OnLine& on_line)
{
    const char* p = line;
    for (; end - p >= 64; p += 64) {
        for (std::uint64_t mask = separators_at(p); mask != 0; mask &= mask - 1) {
            const char* stop = p + std::countr_zero(mask);
            on_line(line, stop);
            line = stop + 1;
        }
    }
    for (; p < end; ++p) {
        if (*p == '\n' || *p == '\0') {
            on_line(line, p);
            line = p + 1;
        }
    }
    return line;
}

Result<std::size_t> read_at(int fd, char* into, std::size_t size, std::uint64_t offset)
{
    for (;;) {
        const ssize_t got = ::pread(fd, into, size, static_cast<off_t>(offset));
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return std::unexpected(system_error(errno));
    }
}

// Calls on_line(text, offset) for every line that starts in [start, stop) of the file, in
// order; the last one may run past `stop`. Lines end at a line feed or at a NUL byte: an
// unclean shutdown leaves runs of NUL bytes where lines were lost, glued to the line written
// after them. A last line without its line feed counts as well.
template <class OnLine>
Result<> for_each_line(int fd, std::uint64_t start, std::uint64_t stop, std::vector<char>& block,
                       OnLine on_line)
{
    block.resize(k_block_size + k_read_slack);
    // A line starts at `start` only where a separator ends the byte before; the reader of the
    // part before reads the line that runs across.
    std::uint64_t block_start = start == 0 ? 0 : start - 1;
    bool passing_over = start != 0; // inside a line that is not ours, or longer than a block
    bool done = false;
    std::size_t held = 0; // bytes at the front of the block not handed out yet
    auto visit = [&](const char* begin, const char* end) {
        const std::uint64_t offset = block_start + static_cast<std::uint64_t>(begin - block.data());
        if (offset >= stop)
            done = true;
        if (!passing_over && !done)
            on_line(std::string_view(begin, static_cast<std::size_t>(end - begin)), offset);
        passing_over = false;
    };
    while (!done) {
        auto got = read_at(fd, block.data() + held, k_block_size - held, block_start + held);
        if (!got)
            return std::unexpected(std::move(got.error()));
        if (*got == 0)
            break;
        const char* const begin = block.data();
        const char* const end = begin + held + *got;
        const char* rest = split_lines(begin, end, visit);
        held = static_cast<std::size_t>(end - rest);
        if (held == k_block_size) {
            passing_over = true;
            held = 0;
            block_start += k_block_size;
        } else {
            std::memmove(block.data(), rest, held);
            block_start += static_cast<std::uint64_t>(rest - begin);
        }
    }
    if (!done && held > 0 && !passing_over && block_start < stop)
        on_line(std::string_view(block.data(), held), block_start);
    return {};
}

// One group: its events run from `first_event` to before `end_event`.
struct GroupSpan {
    LineRef opened_by; // its start line, or its first action
    LineRef ended_by;  // its end line, or its last line
    std::size_t first_event = 0;
    std::size_t end_event = 0;
};

// Splits the events into groups. A transaction runs from its start line to its end line, or
// to the next start line or the end of the file when its end is missing. Actions outside any
// transaction (logs from before transaction lines, or one that begins in the middle of a
// transaction) form groups of their own, which end at a line of pacman starting a new
// operation, at a transaction line or after a long pause.
class GroupBuilder {
public:
    void add(std::size_t i, const Event& event)
    {
        switch (event.kind) {
        case LineKind::transaction_start:
            close();
            open(i, event, true);
            break;
        case LineKind::transaction_end:
            if (m_open) {
                extend(i, event);
                close();
            }
            break;
        case LineKind::command:
            if (!m_in_transaction)
                close();
            break;
        case LineKind::action:
            if (m_open && !m_in_transaction && m_last_minutes != k_no_minutes &&
                event.minutes != k_no_minutes &&
                std::int64_t{event.minutes} - m_last_minutes > k_outside_gap_minutes)
                close();
            if (!m_open)
                open(i, event, false);
            extend(i, event);
            m_last_minutes = event.minutes;
            break;
        case LineKind::other: break;
        }
    }

    std::vector<GroupSpan> finish() &&
    {
        close();
        return std::move(m_groups);
    }

    // The group still open after the last event, with what the next event needs of it.
    struct Carry {
        GroupSpan group;
        bool in_transaction = false;
        std::int32_t last_minutes = k_no_minutes;
    };

    std::optional<Carry> carry() const
    {
        if (!m_open)
            return std::nullopt;
        return Carry{m_group, m_in_transaction, m_last_minutes};
    }

    // The groups closed so far, leaving the open one open.
    std::vector<GroupSpan> closed() && { return std::move(m_groups); }

    // Goes on with the work of a builder that began at a start line `offset` events further
    // on: what that start line closes is closed, that builder's groups are taken over and its
    // open group stays open here.
    void adopt(std::vector<GroupSpan> groups, const std::optional<Carry>& carry, std::size_t offset)
    {
        close();
        const auto shifted = [offset](GroupSpan group) {
            group.first_event += offset;
            group.end_event += offset;
            return group;
        };
        for (const GroupSpan& group : groups)
            m_groups.push_back(shifted(group));
        if (carry) {
            m_group = shifted(carry->group);
            m_open = true;
            m_in_transaction = carry->in_transaction;
            m_last_minutes = carry->last_minutes;
        }
    }

private:
    void open(std::size_t i, const Event& event, bool transaction)
    {
        m_group = GroupSpan{.opened_by = event.line(),
                            .ended_by = event.line(),
                            .first_event = i,
                            .end_event = i + 1};
        m_open = true;
        m_in_transaction = transaction;
    }

    void extend(std::size_t i, const Event& event)
    {
        m_group.ended_by = event.line();
        m_group.end_event = i + 1;
    }

    void close()
    {
        if (m_open)
            m_groups.push_back(m_group);
        m_open = false;
        m_in_transaction = false;
        m_last_minutes = k_no_minutes;
    }

    std::vector<GroupSpan> m_groups;
    GroupSpan m_group;
    bool m_open = false;
    bool m_in_transaction = false;
    std::int32_t m_last_minutes = k_no_minutes;
};

// The cores this process may run on: fewer than the machine has under taskset or a cgroup's
// cpuset, and more threads than that only take turns.
std::size_t usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1U, std::thread::hardware_concurrency());
}

enum class Grouping { no, yes };

// What the reader of one part found: its events and, when the groups are wanted, the groups of
// its events from its first start line on, which depend on nothing before them.
struct PartScan {
    std::vector<Event> events;
    std::size_t first_start = 0; // the events before it belong to groups of earlier parts
    std::vector<GroupSpan> groups;
    std::optional<GroupBuilder::Carry> open_group;
};

// `block` is the reading thread's buffer, kept from part to part.
Result<PartScan> scan_part(int fd, std::uint64_t start, std::uint64_t stop, Grouping grouping,
                           std::vector<char>& block)
{
    PartScan part;
    std::vector<Event>& events = part.events;
    // About one line in two matters, and lines are some 80 bytes long; room that stays unused
    // is never touched, so it costs no memory.
    events.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(stop - start, k_bytes_per_part * k_max_parts) / 64));
    MinuteClock clock;
    LogLine line;
    // Only actions outside a transaction need their minutes (for the pause that ends a group).
    // Before the part's first start line nobody knows yet whether they are in one.
    bool seen_start = false;
    bool in_transaction = false;
    auto read =
        for_each_line(fd, start, stop, block, [&](std::string_view text, std::uint64_t offset) {
            const LineKind kind = parse_log_line(text, line);
            if (kind == LineKind::other)
                return;
            if (kind == LineKind::transaction_start)
                seen_start = in_transaction = true;
            else if (kind == LineKind::transaction_end)
                in_transaction = false;
            const bool timed = grouping == Grouping::yes && kind == LineKind::action &&
                               (!seen_start || !in_transaction);
            events.push_back({.offset = offset,
                              .length = static_cast<std::uint32_t>(text.size()),
                              .kind = kind,
                              .minutes = timed ? clock.minutes_of(line.timestamp) : k_no_minutes});
        });
    if (!read)
        return std::unexpected(std::move(read.error()));
    if (grouping == Grouping::yes) {
        const auto first_start =
            std::ranges::find(events, LineKind::transaction_start, &Event::kind);
        part.first_start = static_cast<std::size_t>(first_start - events.begin());
        GroupBuilder builder;
        for (std::size_t i = part.first_start; i < events.size(); ++i)
            builder.add(i, events[i]);
        part.open_group = builder.carry();
        part.groups = std::move(builder).closed();
    }
    return part;
}

struct ScannedLog {
    Events events;
    std::vector<GroupSpan> groups; // when asked for
};

// Joins the parts' groups: each part's events before its first start line go on with what the
// parts before left open.
std::vector<GroupSpan> join_groups(std::vector<PartScan>& parts)
{
    GroupBuilder builder;
    std::size_t offset = 0;
    for (PartScan& part : parts) {
        for (std::size_t i = 0; i < part.first_start; ++i)
            builder.add(offset + i, part.events[i]);
        if (part.first_start < part.events.size())
            builder.adopt(std::move(part.groups), part.open_group, offset);
        offset += part.events.size();
    }
    return std::move(builder).finish();
}

// Reads the whole file into its events. A large file is cut into parts that several threads
// take one after the other, so that a thread the machine holds back delays only one part.
Result<ScannedLog> scan_log(int fd, Grouping grouping)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return std::unexpected(system_error(errno));
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    const auto part_count = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(size / k_bytes_per_part, 1, k_max_parts));
    const auto readers = std::min<std::size_t>({part_count, usable_cores(), k_max_readers});

    std::vector<std::optional<Result<PartScan>>> results(part_count);
    std::vector<std::exception_ptr> failures(part_count);
    std::atomic<std::size_t> next_part{0};
    const auto work = [&] {
        std::vector<char> block;
        for (std::size_t i = next_part++; i < part_count; i = next_part++) {
            // The last part reads on to the end of the file, also when it has grown since.
            const std::uint64_t start = size * i / part_count;
            const std::uint64_t stop = i + 1 == part_count
                                           ? std::numeric_limits<std::uint64_t>::max()
                                           : size * (i + 1) / part_count;
            try {
                results[i] = scan_part(fd, start, stop, grouping, block);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 1; i < readers; ++i)
            threads.emplace_back(work);
        work();
    }
    std::vector<PartScan> parts;
    for (std::size_t i = 0; i < part_count; ++i) {
        if (failures[i])
            std::rethrow_exception(failures[i]);
        if (!*results[i])
            return std::unexpected(std::move(results[i]->error()));
        parts.push_back(std::move(**results[i]));
    }
    std::vector<GroupSpan> groups;
    if (grouping == Grouping::yes)
        groups = join_groups(parts);
    std::vector<std::vector<Event>> runs;
    for (PartScan& part : parts)
        runs.push_back(std::move(part.events));
    return ScannedLog{Events(std::move(runs)), std::move(groups)};
}

std::string log_context(const std::filesystem::path& log_file)
{
    return "reading pacman log '" + log_file.string() + "'";
}

struct OpenLog {
    FileDescriptor fd;
    Events events;
    std::vector<GroupSpan> groups;
};

Result<OpenLog> open_log(const std::filesystem::path& log_file, Grouping grouping)
{
    auto fd = open_for_reading(log_file);
    if (!fd)
        return std::unexpected(system_error(fd.error()).with_context(log_context(log_file)));
    ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto scanned = scan_log(fd->get(), grouping);
    if (!scanned)
        return std::unexpected(std::move(scanned.error()).with_context(log_context(log_file)));
    return OpenLog{std::move(*fd), std::move(scanned->events), std::move(scanned->groups)};
}

// Reads the lines of one page back from the file. Lines asked for in file order are served
// from one window read ahead.
class LineFetcher {
public:
    explicit LineFetcher(int fd) : m_fd(fd) {}

    // The line at `ref`, which the scan found to be of kind `kind`.
    Result<LogLine> line(LineRef ref, LineKind kind)
    {
        if (ref.offset < m_start || ref.offset + ref.length > m_start + m_size) {
            const std::size_t wanted = std::max<std::size_t>(k_window_size, ref.length);
            m_window.resize(wanted + k_read_slack);
            m_start = ref.offset;
            m_size = 0;
            while (m_size < wanted) {
                auto got =
                    read_at(m_fd, m_window.data() + m_size, wanted - m_size, m_start + m_size);
                if (!got)
                    return std::unexpected(std::move(got.error()));
                if (*got == 0)
                    break;
                m_size += *got;
            }
        }
        LogLine line;
        if (ref.offset + ref.length <= m_start + m_size)
            parse_log_line({m_window.data() + (ref.offset - m_start), ref.length}, line);
        if (line.kind != kind)
            return fail("the file changed while it was read");
        return line;
    }

    Result<LogEntry> entry(LineRef ref)
    {
        auto found = line(ref, LineKind::action);
        if (!found)
            return std::unexpected(std::move(found.error()));
        const auto optional = [](std::string_view version) {
            return version.empty() ? std::nullopt : std::optional<std::string>(version);
        };
        return LogEntry{
            .timestamp = std::string(found->timestamp),
            .action = std::string(found->action),
            .package = std::string(found->package),
            .old_version = optional(found->old_version),
            .new_version = optional(found->new_version),
        };
    }

private:
    int m_fd;
    std::vector<char> m_window;
    std::uint64_t m_start = 0;
    std::size_t m_size = 0;
};

// The positions, in file order, of the items of a newest-first page.
struct PageRange {
    std::size_t first = 0;
    std::size_t count = 0;
};

PageRange newest_first_page(std::size_t total, std::uint64_t offset, std::uint64_t limit)
{
    if (offset >= total)
        return {};
    const std::size_t end = total - static_cast<std::size_t>(offset);
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, end));
    return {end - count, count};
}

Result<PacmanConfig> system_config(const Settings& settings)
{
    auto config = read_pacman_conf(settings.pacman_conf);
    if (!config)
        return std::unexpected(config.error().to_error().with_context(
            "reading pacman configuration '" + settings.pacman_conf + "'"));
    return std::move(*config);
}

template <class Response>
Result<> write_page(const Settings& settings, std::uint64_t offset, std::uint64_t limit,
                    Result<Response> (*page)(const std::filesystem::path&, std::uint64_t,
                                             std::uint64_t))
{
    auto config = system_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));
    auto response = page(config->log_file, offset, limit);
    if (!response)
        return std::unexpected(std::move(response.error()));
    return write_document(*response);
}

} // namespace

ActionCounts count_actions(std::span<const LogEntry> entries)
{
    ActionCounts counts;
    for (const LogEntry& entry : entries) {
        if (entry.action == k_upgraded)
            ++counts.upgraded;
        else if (entry.action == k_installed)
            ++counts.installed;
        else if (entry.action == k_removed)
            ++counts.removed;
        else if (entry.action == k_downgraded)
            ++counts.downgraded;
        else if (entry.action == k_reinstalled)
            ++counts.reinstalled;
    }
    return counts;
}

Result<HistoryResponse> history_page(const std::filesystem::path& log_file, std::uint64_t offset,
                                     std::uint64_t limit)
{
    auto log = open_log(log_file, Grouping::no);
    if (!log)
        return std::unexpected(std::move(log.error()));
    std::vector<LineRef> actions; // of the page, newest first
    std::size_t total = 0;
    log->events.for_each(
        [&](std::size_t, const Event& event) { total += event.kind == LineKind::action ? 1 : 0; });
    const PageRange page = newest_first_page(total, offset, limit);
    // The page counted from the newest action back.
    std::size_t skip = total - page.first - page.count;
    for (std::size_t i = log->events.size(); i-- > 0 && actions.size() < page.count;) {
        const Event& event = log->events[i];
        if (event.kind != LineKind::action)
            continue;
        if (skip > 0)
            --skip;
        else
            actions.push_back(event.line());
    }

    HistoryResponse response;
    response.total = total;
    LineFetcher fetcher(log->fd.get());
    for (auto ref = actions.rbegin(); ref != actions.rend(); ++ref) {
        auto entry = fetcher.entry(*ref);
        if (!entry)
            return std::unexpected(std::move(entry.error()).with_context(log_context(log_file)));
        response.entries.push_back(std::move(*entry));
    }
    std::reverse(response.entries.begin(), response.entries.end());
    return response;
}

Result<HistoryGroupsResponse> history_groups_page(const std::filesystem::path& log_file,
                                                  std::uint64_t offset, std::uint64_t limit)
{
    auto log = open_log(log_file, Grouping::yes);
    if (!log)
        return std::unexpected(std::move(log.error()));
    const Events& events = log->events;
    const std::vector<GroupSpan>& groups = log->groups;

    HistoryGroupsResponse response;
    response.total = groups.size();
    const PageRange page = newest_first_page(groups.size(), offset, limit);
    LineFetcher fetcher(log->fd.get());
    const auto fail_here = [&](Error error) {
        return std::unexpected(std::move(error).with_context(log_context(log_file)));
    };
    for (std::size_t g = page.first; g < page.first + page.count; ++g) {
        const GroupSpan& span = groups[g];
        LogGroup group{.id = std::to_string(span.opened_by.offset)};
        auto opened = fetcher.line(span.opened_by, events[span.first_event].kind);
        if (!opened)
            return fail_here(std::move(opened.error()));
        group.start_time = opened->timestamp;
        for (std::size_t i = span.first_event; i < span.end_event; ++i) {
            if (events[i].kind != LineKind::action)
                continue;
            auto entry = fetcher.entry(events[i].line());
            if (!entry)
                return fail_here(std::move(entry.error()));
            group.entries.push_back(std::move(*entry));
        }
        auto ended = fetcher.line(span.ended_by, events[span.end_event - 1].kind);
        if (!ended)
            return fail_here(std::move(ended.error()));
        group.end_time = ended->timestamp;
        const ActionCounts counts = count_actions(group.entries);
        group.upgraded_count = counts.upgraded;
        group.installed_count = counts.installed;
        group.removed_count = counts.removed;
        group.downgraded_count = counts.downgraded;
        group.reinstalled_count = counts.reinstalled;
        response.groups.push_back(std::move(group));
    }
    std::reverse(response.groups.begin(), response.groups.end());
    return response;
}

Result<> list_history(const Settings& settings, std::uint64_t offset, std::uint64_t limit)
{
    return write_page(settings, offset, limit, history_page);
}

Result<> list_history_groups(const Settings& settings, std::uint64_t offset, std::uint64_t limit)
{
    return write_page(settings, offset, limit, history_groups_page);
}

} // namespace larkspur
