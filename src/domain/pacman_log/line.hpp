#pragma once

// One line of the pacman log: what it says (a package action, a transaction's start or end,
// pacman starting an operation, or nothing the history counts) and where it lies in the file.
// Every generation of pacman's lines is read; a damaged line is never an error, only `other`.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace larkspur::pacman_log {

// Lines are read in blocks of this size; a line longer than a block is no package action and
// is passed over without being held.
inline constexpr std::size_t k_block_size = std::size_t{256} * 1024;
// The line reader may look this far past the end of a line; every buffer it reads from has
// this much room after its last line.
inline constexpr std::size_t k_read_slack = 64;
inline constexpr std::int32_t k_no_minutes = std::numeric_limits<std::int32_t>::min();

inline constexpr std::string_view k_installed = "installed";
inline constexpr std::string_view k_upgraded = "upgraded";
inline constexpr std::string_view k_downgraded = "downgraded";
inline constexpr std::string_view k_reinstalled = "reinstalled";
inline constexpr std::string_view k_removed = "removed";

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

// What one line says. The views point into the line; only those of its kind are set. `action`
// is one of the k_ words above.
struct LogLine {
    LineKind kind = LineKind::other;
    std::string_view timestamp;
    std::string_view action;
    std::string_view package;
    std::string_view old_version;
    std::string_view new_version;
    // An action as pacman before 4.2 wrote them, tagged [PACMAN] or untagged; libalpm's own
    // since then are tagged [ALPM].
    bool legacy = false;
};

// Reads one line of any generation: "[TIME] [ALPM] upgraded ..." (pacman 4.2 and later),
// "[TIME] [PACMAN] upgraded ..." (pacman 4.1) and "[TIME] upgraded ..." (before), with either
// form of timestamp; which generation an action's tag belongs to is `legacy`, and whether it
// counts is the scan's to decide (scan.hpp). Scriptlet output, hooks, warnings and other programs'
// tags are `other`. Fills `line` in place: this runs for every line of the log, and filling a new
// record each time costs more than reading the line. May read up to k_read_slack bytes past the
// text.
LineKind parse_log_line(std::string_view text, LogLine& line);

// Minutes since 1970 of timestamps whose shape parse_log_line checked, in UTC where they have
// an offset, or k_no_minutes for an impossible date. Only compared with each other, so a
// timestamp without an offset counts its local time as UTC. The day of the last date is kept:
// the lines of one run share their date.
class MinuteClock {
public:
    std::int32_t minutes_of(std::string_view timestamp);

private:
    bool m_known = false;
    std::uint64_t m_date = 0;
    std::uint16_t m_date_end = 0;
    std::int64_t m_days = 0;
};

// One line that matters for the history, as the scan found it. Packed to 16 bytes: a log
// has hundreds of thousands of them.
struct Event {
    std::uint64_t offset = 0;
    std::uint32_t length : 23 = 0; // lines are at most one block long
    std::uint32_t legacy : 1 = 0;  // of an action: LogLine::legacy
    LineKind kind = LineKind::other;
    std::int32_t minutes = k_no_minutes; // of an action's timestamp, where groups are wanted

    LineRef line() const { return {offset, length}; }
};
static_assert(sizeof(Event) == 16);
static_assert(k_block_size < (1U << 23));

} // namespace larkspur::pacman_log
