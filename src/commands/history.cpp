/*
 * Answers the two history commands from the pacman log. Both take offset and limit from the
 * operands, find the log through the settings' pacman.conf and write one page as a document. A
 * page is built in two steps: open_log yields the events, and on request the groups, in file
 * order, and a LineFetcher on the same open file then reads the text of just the lines the page
 * needs. Results are collected oldest first and reversed at the end.
 */
#include "history.hpp"

#include "config/pacman_conf.hpp"
#include "config/settings_file.hpp"
#include "domain/pacman_log/groups.hpp"
#include "domain/pacman_log/scan.hpp"
#include "protocol/output.hpp"
#include "protocol/paging.hpp"

#include <algorithm>
#include <vector>

namespace larkspur {

using namespace pacman_log;

namespace {

// offset and limit at positions 2 and 3, checked like every page, then the page of the log
// of the settings' pacman.conf.
template <class Response>
Result<> run_log_page(const Operands& operands, std::uint64_t default_limit,
                      Result<Response> (*page)(const std::filesystem::path&, std::uint64_t,
                                               std::uint64_t))
{
    const std::uint64_t offset = operands.count(2, 0);
    const std::uint64_t limit = operands.count(3, default_limit);
    // Checked before any file is read, so a bad limit is reported even when there is no log.
    if (auto valid = validate_pagination(offset, limit); !valid)
        return valid;
    return with_settings([&](const Settings& settings) -> Result<> {
        auto config = read_system_config(settings);
        if (!config)
            return std::unexpected(std::move(config.error()));
        return write_document(page(config->log_file, offset, limit));
    });
}

} // namespace

// Goes through the events twice: forwards to count the actions, which the page range depends on,
// and backwards to pick those of the page.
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
    // The range counts from the oldest action. With 9 actions, offset 1 and limit 2 it is first 6
    // and count 2, so skip becomes 9 - 6 - 2 = 1.
    const PageRange page = newest_first_page(total, offset, limit);
    // The page counted from the newest action back.
    std::size_t skip = total - page.first - page.count;
    // The decrement inside the condition lets the unsigned index reach 0 without wrapping. The
    // loop ends once the page is full, and an empty page never enters it.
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
    // Walks the newest-first references backwards, so the lines are fetched in the order they have
    // in the file.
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
    // The range indexes the groups oldest first, as they stand in the log. An empty page has count
    // 0 and reads nothing.
    for (std::size_t g = page.first; g < page.first + page.count; ++g) {
        const GroupSpan& span = groups[g];
        LogGroup group{.id = std::to_string(span.opened_by.offset)};
        auto opened = fetcher.line(span.opened_by, events[span.first_event].kind);
        if (!opened)
            return fail_here(std::move(opened.error()));
        group.start_time = opened->timestamp;
        // end_event is one past the last event. Events that are not actions, such as the start of
        // a transaction, belong to the span but give no entry.
        for (std::size_t i = span.first_event; i < span.end_event; ++i) {
            if (events[i].kind != LineKind::action)
                continue;
            auto entry = fetcher.entry(events[i].line());
            if (!entry)
                return fail_here(std::move(entry.error()));
            group.entries.push_back(std::move(*entry));
        }
        // A group has at least one event, so end_event - 1 is valid; its kind is that of the line
        // that ends the group.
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
    // Turns round the groups only; the entries inside each stay in the order they happened.
    std::reverse(response.groups.begin(), response.groups.end());
    return response;
}

Result<> run_history(const Operands& operands)
{
    return run_log_page(operands, 50, history_page);
}

Result<> run_history_groups(const Operands& operands)
{
    return run_log_page(operands, 20, history_groups_page);
}

} // namespace larkspur
