/*
 * Builds groups of log events as a small state machine: add feeds it one event at a time, and at
 * most one group is open at any moment. Closing a group appends it to the finished list and resets
 * the state. A long log can be split among several builders, whose results adopt joins by shifting
 * their event numbers, with carry passing on the group still open.
 */
#include "domain/pacman_log/groups.hpp"

#include <utility>

namespace larkspur::pacman_log {

namespace {

// Outside any transaction (logs of pacman before 4.2 have no transaction lines), actions more
// than this far apart were made by different runs of pacman.
constexpr std::int64_t k_outside_gap_minutes = 10;

} // namespace

void GroupBuilder::add(std::size_t i, const Event& event)
{
    switch (event.kind) {
    case LineKind::transaction_start:
        close();
        open(i, event, true);
        break;
    case LineKind::transaction_end:
        // An end line with no open group is dropped. If actions came before it without a start
        // line, it ends their group and becomes part of it.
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
        // With the last action at minute 100, one at 110 joins the group and one at 111 starts a
        // new one. An unknown minute on either side never splits, nor does a clock that went back.
        // The subtraction is done in 64 bits so that it cannot overflow.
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

std::vector<GroupSpan> GroupBuilder::finish() &&
{
    close();
    return std::move(m_groups);
}

std::optional<GroupBuilder::Carry> GroupBuilder::carry() const
{
    if (!m_open)
        return std::nullopt;
    return Carry{m_group, m_in_transaction, m_last_minutes};
}

void GroupBuilder::adopt(std::vector<GroupSpan> groups, const std::optional<Carry>& carry,
                         std::size_t offset)
{
    close();
    // The other builder counted its events from 0: with an offset of 40, its span from 0 to 3
    // becomes 40 to 43.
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

void GroupBuilder::open(std::size_t i, const Event& event, bool transaction)
{
    m_group = GroupSpan{
        .opened_by = event.line(), .ended_by = event.line(), .first_event = i, .end_event = i + 1};
    m_open = true;
    m_in_transaction = transaction;
}

void GroupBuilder::extend(std::size_t i, const Event& event)
{
    m_group.ended_by = event.line();
    m_group.end_event = i + 1;
}

void GroupBuilder::close()
{
    if (m_open)
        m_groups.push_back(m_group);
    // Reset even when nothing was open, so the next group's first action is not measured against
    // an older one.
    m_open = false;
    m_in_transaction = false;
    m_last_minutes = k_no_minutes;
}

ActionCounts count_actions(std::span<const LogEntry> entries)
{
    ActionCounts counts;
    for (const LogEntry& entry : entries) {
        // Matching is exact, including case.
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

} // namespace larkspur::pacman_log
