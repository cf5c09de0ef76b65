/*
 * Two lookups go through the same log in opposite directions. The one for the last upgrade reads
 * blocks from the end back with pread and stops at its first match, which is the newest; the one
 * for saved files reads forward from the start, because it collects names in order. Both cut
 * blocks into lines, carry a line split between two blocks along, and rely on one parser to part
 * timestamp, tag and message. A log that does not exist gives an empty answer instead of an error,
 * and neither lookup goes through more than k_max_log_bytes.
 */
#include "domain/pacman_log/upgrades.hpp"

#include "core/file_io.hpp"
#include "domain/pacman_log/scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>

namespace larkspur::pacman_log {

namespace {

constexpr std::string_view k_full_upgrade = "starting full system upgrade";
constexpr std::size_t k_back_block = std::size_t{64} * 1024;

// Takes exactly `count` decimal digits; signs and spaces are refused. A text that ends too early
// gives nothing, so log_time may ask for a field before it has checked the length.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count)
{
    if (at + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The timestamp and message of "[TIME] [TAG] MESSAGE" or "[TIME] MESSAGE".
struct Parts {
    // These views point into the line given to parts_of and last no longer than its text.
    std::string_view timestamp;
    std::string_view tag;
    std::string_view message;
};

std::optional<Parts> parts_of(std::string_view line)
{
    if (!line.starts_with('['))
        return std::nullopt;
    const auto close = line.find("] ");
    if (close == std::string_view::npos)
        return std::nullopt;
    // For "[2012-05-01 10:20] x" the bracket closes at 17, so the timestamp is the 16 characters
    // from 1 and the message starts at 19.
    Parts parts{.timestamp = line.substr(1, close - 1), .message = line.substr(close + 2)};
    if (parts.message.starts_with('[')) {
        const auto tag_end = parts.message.find("] ");
        if (tag_end == std::string_view::npos)
            return std::nullopt;
        parts.tag = parts.message.substr(1, tag_end - 1);
        parts.message.remove_prefix(tag_end + 2);
    }
    // The callers compare the whole message or its ending, so a line end left on it would make a
    // matching line fail.
    while (!parts.message.empty() && (parts.message.back() == '\r' || parts.message.back() == '\n'))
        parts.message.remove_suffix(1);
    return parts;
}

std::optional<LogMoment> full_upgrade_of(std::string_view line)
{
    const auto parts = parts_of(line);
    // pacman writes the line; libalpm ([ALPM]) and the scriptlets never do.
    if (!parts || parts->message != k_full_upgrade ||
        (!parts->tag.empty() && parts->tag != "PACMAN"))
        return std::nullopt;
    // The timestamp is copied because the view points into a block buffer that is reused. One that
    // log_time cannot read leaves `time` empty, but the line still counts.
    return LogMoment{.timestamp = std::string(parts->timestamp),
                     .time = log_time(parts->timestamp)};
}

Result<FileDescriptor> open_log_file(const std::filesystem::path& log_file, bool& missing)
{
    auto fd = open_for_reading(log_file);
    // Noted before the error number is turned into an error with context, so that callers can tell
    // an absent log from one that failed to open.
    missing = !fd && fd.error() == ENOENT;
    if (!fd)
        return std::unexpected(errno_error(log_context(log_file), fd.error()));
    return std::move(*fd);
}

} // namespace

std::optional<std::int64_t> log_time(std::string_view timestamp)
{
    const auto year = digits(timestamp, 0, 4);
    const auto month = digits(timestamp, 5, 2);
    const auto day = digits(timestamp, 8, 2);
    const auto hour = digits(timestamp, 11, 2);
    const auto minute = digits(timestamp, 14, 2);
    // The minute ends at index 15, so once `minute` has a value the single characters looked at
    // here exist.
    if (!year || !month || !day || !hour || !minute || timestamp[4] != '-' || timestamp[7] != '-' ||
        timestamp[13] != ':' || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 ||
        *minute > 59)
        return std::nullopt;
    std::tm fields{};
    fields.tm_year = *year - 1900;
    fields.tm_mon = *month - 1;
    fields.tm_mday = *day;
    fields.tm_hour = *hour;
    fields.tm_min = *minute;
    if (timestamp.size() == 16 && timestamp[10] == ' ') {
        // Local time without an offset: -1 leaves it to mktime to find out whether daylight saving
        // applied on that date.
        fields.tm_isdst = -1;
        const std::time_t local = std::mktime(&fields);
        return local == static_cast<std::time_t>(-1) ? std::nullopt
                                                     : std::optional<std::int64_t>(local);
    }
    const auto second = digits(timestamp, 17, 2);
    const auto offset_hours = digits(timestamp, 20, 2);
    const auto offset_minutes = digits(timestamp, 22, 2);
    // The length is tested first; the indexes after it rely on that.
    if (timestamp.size() != 24 || timestamp[10] != 'T' || timestamp[16] != ':' || !second ||
        (timestamp[19] != '+' && timestamp[19] != '-') || !offset_hours || !offset_minutes)
        return std::nullopt;
    fields.tm_sec = *second;
    const std::int64_t offset = (*offset_hours * 60 + *offset_minutes) * 60;
    // timegm takes the fields as UTC, so the offset is taken off again: 10:20:30+0100 has an
    // offset of 3600 and becomes 09:20:30 UTC. A negative offset is added.
    return static_cast<std::int64_t>(::timegm(&fields)) + (timestamp[19] == '+' ? -offset : offset);
}

Result<std::optional<LogMoment>> last_full_upgrade(const std::filesystem::path& log_file)
{
    bool missing = false;
    auto fd = open_log_file(log_file, missing);
    if (!fd) {
        if (missing)
            return std::optional<LogMoment>();
        return std::unexpected(std::move(fd.error()));
    }
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0)
        return std::unexpected(errno_error(log_context(log_file), errno));
    // Blocks from the end back; `tail` holds the start of the line the block after began with.
    std::string tail;
    std::string block;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // Of a log over the limit the newest part is searched, not the oldest.
    const std::uint64_t first = size > k_max_log_bytes ? size - k_max_log_bytes : 0;
    for (auto end = size; end > first;) {
        // A size of 150000 is read as 84464 to 150000, then 18928 to 84464, then 0 to 18928.
        const std::uint64_t start = end - first > k_back_block ? end - k_back_block : first;
        block.resize(end - start);
        std::size_t got = 0;
        // pread may return less than asked for, so it is repeated until the block is full. Zero
        // means the file now ends earlier than fstat said, and what was read so far is used.
        while (got < block.size()) {
            const ssize_t n = ::pread(fd->get(), block.data() + got, block.size() - got,
                                      static_cast<off_t>(start + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return std::unexpected(errno_error(log_context(log_file), errno));
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        block.resize(got);
        block += tail;
        // Set before the lines are looked at, so that the `continue` below also moves on to the
        // earlier block.
        end = start;
        std::size_t lines_from = 0;
        // The first line of a block may begin in the block before: it waits for that one.
        if (start != 0) {
            const auto newline = block.find('\n');
            if (newline == std::string::npos) {
                // A line longer than any the log's reader takes is no line of pacman's.
                tail = block.size() < k_block_size ? block : std::string();
                continue;
            }
            lines_from = newline + 1;
        }
        // Lines are taken from the last to the first, which makes the first match the newest. The
        // empty piece after a final newline is refused by parts_of.
        for (std::string_view lines = std::string_view(block).substr(lines_from); !lines.empty();) {
            const auto newline = lines.rfind('\n');
            const std::string_view line =
                newline == std::string_view::npos ? lines : lines.substr(newline + 1);
            if (auto moment = full_upgrade_of(line))
                return moment;
            lines =
                newline == std::string_view::npos ? std::string_view() : lines.substr(0, newline);
        }
        // Everything before the first newline, without the newline itself; the next round appends
        // it to the block that precedes it in the file.
        tail = block.substr(0, lines_from == 0 ? 0 : lines_from - 1);
    }
    return std::optional<LogMoment>();
}

Result<std::vector<std::string>> saved_pacsave_files(const std::filesystem::path& log_file)
{
    bool missing = false;
    auto fd = open_log_file(log_file, missing);
    if (!fd) {
        if (missing)
            return std::vector<std::string>();
        return std::unexpected(std::move(fd.error()));
    }
    std::vector<std::string> files;
    std::set<std::string, std::less<>> seen;
    const auto note = [&](std::string_view line) {
        constexpr std::string_view k_saved = " saved as ";
        constexpr std::string_view k_warning = "warning: ";
        // A cheap test that spares most lines the parsing. It does not replace the search below:
        // in "warning: saved as x" the match uses the space that belongs to the prefix.
        if (line.find(k_saved) == std::string_view::npos)
            return;
        const auto parts = parts_of(line);
        if (!parts || !parts->message.starts_with(k_warning))
            return;
        const std::string_view message = parts->message.substr(k_warning.size());
        const auto at = message.find(k_saved);
        if (at == std::string_view::npos)
            return;
        const std::string_view saved = message.substr(at + k_saved.size());
        // `seen` drops repeats while `files` keeps the order of first mention. A name ending in
        // ".pacsave.1" does not pass.
        if (saved.ends_with(".pacsave") && seen.insert(std::string(saved)).second)
            files.emplace_back(saved);
    };
    // Block by block, a line cut at the end of a block carried into the next one.
    std::string buffer;
    bool passing_over = false; // inside a line too long to be one of pacman's
    std::vector<char> block(k_back_block);
    for (std::uint64_t read = 0; read < k_max_log_bytes;) {
        const ssize_t n = ::read(fd->get(), block.data(),
                                 static_cast<std::size_t>(std::min<std::uint64_t>(
                                     block.size(), k_max_log_bytes - read)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno_error(log_context(log_file), errno));
        if (n == 0)
            break;
        read += static_cast<std::uint64_t>(n);
        buffer.append(block.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto end = buffer.find('\n'); end != std::string::npos;
             start = end + 1, end = buffer.find('\n', start)) {
            if (!passing_over)
                note(std::string_view(buffer).substr(start, end - start));
            // The first newline ends the overlong line, so its remainder is skipped and the next
            // line counts again.
            passing_over = false;
        }
        // Erased after the loop because the views given to `note` point into the buffer; what
        // stays is the unfinished last line.
        buffer.erase(0, start);
        // A line longer than any the log's reader takes is passed over, not held.
        if (buffer.size() > k_block_size) {
            buffer.clear();
            passing_over = true;
        }
    }
    if (passing_over)
        buffer.clear();
    // The last line may lack a newline. An empty buffer holds no match and adds nothing.
    note(buffer);
    return files;
}

} // namespace larkspur::pacman_log
