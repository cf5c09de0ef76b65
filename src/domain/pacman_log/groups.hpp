#pragma once

// The log's actions grouped by transaction, from the events of a scan, and the counts of the
// kinds of action in a group.

#include "domain/pacman_log/line.hpp"
#include "protocol/models.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace larkspur::pacman_log {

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
// operation, at a transaction line or after a long pause (their events need their minutes).
// Builders of consecutive stretches of events can be joined: carry, closed and adopt.
class GroupBuilder {
public:
    // Event number `i`, the next one in file order.
    void add(std::size_t i, const Event& event);

    std::vector<GroupSpan> finish() &&;

    // The group still open after the last event, with what the next event needs of it.
    struct Carry {
        GroupSpan group;
        bool in_transaction = false;
        std::int32_t last_minutes = k_no_minutes;
    };

    std::optional<Carry> carry() const;

    // The groups closed so far, leaving the open one open.
    std::vector<GroupSpan> closed() && { return std::move(m_groups); }

    // Goes on with the work of a builder that began at a start line `offset` events further
    // on: what that start line closes is closed, that builder's groups are taken over and its
    // open group stays open here.
    void adopt(std::vector<GroupSpan> groups, const std::optional<Carry>& carry,
               std::size_t offset);

private:
    void open(std::size_t i, const Event& event, bool transaction);
    void extend(std::size_t i, const Event& event);
    void close();

    std::vector<GroupSpan> m_groups;
    GroupSpan m_group;
    bool m_open = false;
    bool m_in_transaction = false;
    std::int32_t m_last_minutes = k_no_minutes;
};

// The five counted kinds of action, in the order of a LogGroup's count fields.
struct ActionCounts {
    std::size_t upgraded = 0;
    std::size_t installed = 0;
    std::size_t removed = 0;
    std::size_t downgraded = 0;
    std::size_t reinstalled = 0;
};

// One pass over `entries`: each entry of a counted kind adds one to its count, any other
// action adds to none.
ActionCounts count_actions(std::span<const LogEntry> entries);

} // namespace larkspur::pacman_log
