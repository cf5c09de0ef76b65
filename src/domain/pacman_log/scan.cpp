#include "domain/pacman_log/scan.hpp"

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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace larkspur::pacman_log {

namespace {

// A large log is read in parts of at least this size, by up to k_max_readers threads at once.
constexpr std::uint64_t k_bytes_per_part = std::uint64_t{3} * 1024 * 1024;
constexpr std::uint64_t k_max_parts = 16;
constexpr std::size_t k_max_readers = 8;
// The lines of one page are read back in windows of at least this size.
constexpr std::size_t k_window_size = std::size_t{64} * 1024;

Error system_error(int error)
{
    return Error::failure(error_text(error));
}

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
Result<> for_each_line(int fd, std::uint64_t start, std::uint64_t stop, std::uint64_t limit,
                       std::vector<char>& block, OnLine on_line)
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
        // Nothing past the bound is read, however long the file grows meanwhile.
        const std::uint64_t at = block_start + held;
        if (at >= limit)
            break;
        const auto room =
            static_cast<std::size_t>(std::min<std::uint64_t>(k_block_size - held, limit - at));
        auto got = read_at(fd, block.data() + held, room, at);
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

// What the reader of one part found: its events and, when the groups are wanted, the groups of
// its events from its first start line on, which depend on nothing before them.
struct PartScan {
    std::vector<Event> events;
    std::size_t first_start = 0; // the events before it belong to groups of earlier parts
    std::vector<GroupSpan> groups;
    std::optional<GroupBuilder::Carry> open_group;
};

// `block` is the reading thread's buffer, kept from part to part. The lines are read no further
// than `limit`, the bound of the whole file.
Result<PartScan> scan_part(int fd, std::uint64_t start, std::uint64_t stop, std::uint64_t limit,
                           Grouping grouping, std::vector<char>& block)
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
    auto read = for_each_line(
        fd, start, stop, limit, block, [&](std::string_view text, std::uint64_t offset) {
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
                              .legacy = kind == LineKind::action && line.legacy ? 1U : 0U,
                              .kind = kind,
                              .minutes = timed ? clock.minutes_of(line.timestamp) : k_no_minutes});
        });
    if (!read)
        return std::unexpected(std::move(read.error()));
    return part;
}

// The offset of the log's first transaction line (nothing: it has none). pacman 4.2 and later
// write one around every transaction, and tag their actions [ALPM]; before, pacman wrote its
// actions tagged [PACMAN] or untagged, and no transaction lines.
std::optional<std::uint64_t> first_transaction_line(const std::vector<PartScan>& parts)
{
    for (const PartScan& part : parts)
        for (const Event& event : part.events)
            if (event.kind == LineKind::transaction_start ||
                event.kind == LineKind::transaction_end)
                return event.offset;
    return std::nullopt;
}

// Drops the actions the log's generation does not vouch for: an [ALPM] action counts only in a
// log with transaction lines, a [PACMAN] or untagged one only before the first of them. pacman
// writes its command line into the log as it was given, line feeds included, so lines of the
// older forms can be made to appear in a newer log at will.
void drop_foreign_actions(PartScan& part, std::optional<std::uint64_t> first_transaction)
{
    std::erase_if(part.events, [&](const Event& event) {
        if (event.kind != LineKind::action)
            return false;
        if (event.legacy == 0)
            return !first_transaction;
        return first_transaction && event.offset >= *first_transaction;
    });
}

void group_part(PartScan& part)
{
    std::vector<Event>& events = part.events;
    const auto first_start = std::ranges::find(events, LineKind::transaction_start, &Event::kind);
    part.first_start = static_cast<std::size_t>(first_start - events.begin());
    GroupBuilder builder;
    for (std::size_t i = part.first_start; i < events.size(); ++i)
        builder.add(i, events[i]);
    part.open_group = builder.carry();
    part.groups = std::move(builder).closed();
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

// Runs `work(i)` for every part i, on up to `readers` threads that take the parts one after
// the other, so that a thread the machine holds back delays only one part. An exception of a
// part is thrown again here.
template <class Work> void for_each_part(std::size_t part_count, std::size_t readers, Work work)
{
    std::vector<std::exception_ptr> failures(part_count);
    std::atomic<std::size_t> next_part{0};
    const auto take = [&] {
        for (std::size_t i = next_part++; i < part_count; i = next_part++) {
            try {
                work(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 1; i < readers; ++i)
            threads.emplace_back(take);
        take();
    }
    for (const auto& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

// Reads the whole file into its events, in parts on several threads when it is large; then
// drops the actions the log's generation does not vouch for, and only then groups.
Result<ScannedLog> scan_log(int fd, Grouping grouping)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return std::unexpected(system_error(errno));
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    if (size > k_max_log_bytes)
        return std::unexpected(system_error(EFBIG));
    const auto part_count = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(size / k_bytes_per_part, 1, k_max_parts));
    const auto readers = std::min<std::size_t>({part_count, usable_cores(), k_max_readers});

    std::vector<std::optional<Result<PartScan>>> results(part_count);
    for_each_part(part_count, readers, [&](std::size_t i) {
        thread_local std::vector<char> block;
        // The last part reads on to the end of the file, also when it has grown since, up to
        // the bound.
        const std::uint64_t start = size * i / part_count;
        const std::uint64_t stop =
            i + 1 == part_count ? k_max_log_bytes : size * (i + 1) / part_count;
        results[i] = scan_part(fd, start, stop, k_max_log_bytes, grouping, block);
    });
    std::vector<PartScan> parts;
    for (std::size_t i = 0; i < part_count; ++i) {
        if (!*results[i])
            return std::unexpected(std::move(results[i]->error()));
        parts.push_back(std::move(**results[i]));
    }
    const auto first_transaction = first_transaction_line(parts);
    for_each_part(part_count, readers, [&](std::size_t i) {
        drop_foreign_actions(parts[i], first_transaction);
        if (grouping == Grouping::yes)
            group_part(parts[i]);
    });
    std::vector<GroupSpan> groups;
    if (grouping == Grouping::yes)
        groups = join_groups(parts);
    std::vector<std::vector<Event>> runs;
    for (PartScan& part : parts)
        runs.push_back(std::move(part.events));
    return ScannedLog{Events(std::move(runs)), std::move(groups)};
}

} // namespace

std::string log_context(const std::filesystem::path& log_file)
{
    return "reading pacman log '" + log_file.string() + "'";
}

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

Result<LogLine> LineFetcher::line(LineRef ref, LineKind kind)
{
    if (ref.offset < m_start || ref.offset + ref.length > m_start + m_size) {
        const std::size_t wanted = std::max<std::size_t>(k_window_size, ref.length);
        m_window.resize(wanted + k_read_slack);
        m_start = ref.offset;
        m_size = 0;
        while (m_size < wanted) {
            auto got = read_at(m_fd, m_window.data() + m_size, wanted - m_size, m_start + m_size);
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

Result<LogEntry> LineFetcher::entry(LineRef ref)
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

} // namespace larkspur::pacman_log
