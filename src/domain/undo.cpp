/*
 * Turns one logged transaction into what undoes it, and tells whether the system still matches its
 * outcome. read_history_group finds the group by id and yields its actions in log order;
 * reverse_group and first_changed_since both take that list and depend on its order, since the
 * first and last action of a package decide its states before and after. An absent version stands
 * for "not installed" throughout, which lets installs and removals be compared like upgrades.
 */
#include "domain/undo.hpp"

#include "domain/pacman_log/scan.hpp"
#include "domain/pacman_log/upgrades.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace larkspur {

namespace {

namespace fs = std::filesystem;
using namespace pacman_log;

Error unknown_group(std::string_view id)
{
    return Error::failure("no transaction with id '" + std::string(id) + "'");
}

// An id is the decimal offset of the line that opened the group. The whole text must be digits
// that fit 64 bits: "120" gives 120, while "", "-1" and "120x" give nothing and are reported as an
// unknown id.
std::optional<std::uint64_t> offset_of(std::string_view id)
{
    std::uint64_t offset = 0;
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), offset);
    if (id.empty() || error != std::errc() || end != id.data() + id.size())
        return std::nullopt;
    return offset;
}

// A package's version before (or after) an action; none where it is not installed.
std::optional<std::string> version_before(const LogEntry& entry)
{
    return entry.action == k_installed ? std::nullopt : entry.old_version;
}

std::optional<std::string> version_after(const LogEntry& entry)
{
    return entry.action == k_removed ? std::nullopt : entry.new_version;
}

} // namespace

Result<std::vector<LogEntry>> read_history_group(const fs::path& log_file, std::string_view id)
{
    auto log = open_log(log_file, Grouping::yes);
    if (!log)
        return std::unexpected(std::move(log.error()));
    const auto offset = offset_of(id);
    if (!offset)
        return std::unexpected(unknown_group(id));
    const auto group = std::ranges::find_if(
        log->groups, [&](const GroupSpan& span) { return span.opened_by.offset == *offset; });
    if (group == log->groups.end())
        return std::unexpected(unknown_group(id));
    std::vector<LogEntry> entries;
    LineFetcher fetcher(log->fd.get());
    for (std::size_t i = group->first_event; i < group->end_event; ++i) {
        if (log->events[i].kind != LineKind::action)
            continue;
        // One unreadable line fails the whole read: a list with a gap could give a package the
        // wrong first or last version.
        auto entry = fetcher.entry(log->events[i].line());
        if (!entry)
            return std::unexpected(std::move(entry.error()).with_context(log_context(log_file)));
        entries.push_back(std::move(*entry));
    }
    return entries;
}

GroupReversal reverse_group(std::span<const LogEntry> entries)
{
    struct Span {
        std::optional<std::string> before;
        std::optional<std::string> after;
    };
    // The map sorts by name, so `order` keeps the sequence of first actions for the result.
    std::vector<std::string> order;
    std::map<std::string, Span, std::less<>> spans;
    for (const LogEntry& entry : entries) {
        auto [span, first] = spans.try_emplace(entry.package);
        if (first) {
            order.push_back(entry.package);
            span->second.before = version_before(entry);
        }
        // Overwritten by each later action, while `before` stays as first set: 1.0 to 1.1, then
        // 1.1 to 1.2, ends as before 1.0, after 1.2, and restores 1.0.
        span->second.after = version_after(entry);
    }
    GroupReversal reversal;
    for (const auto& name : order) {
        const Span& span = spans.at(name);
        // Also true when both are empty: a package installed and then removed within the group
        // needs nothing.
        if (span.before == span.after)
            continue;
        if (span.before)
            reversal.restore.push_back({name, *span.before});
        else
            reversal.remove.push_back(name);
    }
    return reversal;
}

std::optional<std::string> first_changed_since(std::span<const LogEntry> entries,
                                               alpm_db_t* local_db)
{
    // The views and pointers refer into `entries`, which must outlive them; nothing here is
    // copied.
    std::vector<std::string_view> order;
    std::map<std::string_view, const LogEntry*, std::less<>> last;
    for (const LogEntry& entry : entries) {
        if (last.insert_or_assign(entry.package, &entry).second)
            order.push_back(entry.package);
    }
    for (const std::string_view name : order) {
        const LogEntry& entry = *last.at(name);
        alpm_pkg_t* installed = alpm_db_get_pkg(local_db, std::string(name).c_str());
        const auto version = version_after(entry);
        if (!version) {
            if (installed != nullptr)
                return std::string(name);
            continue;
        }
        if (installed == nullptr || *version != alpm_pkg_get_version(installed))
            return std::string(name);
        const auto logged = log_time(entry.timestamp);
        // A timestamp of pacman before 5.1 names the minute only.
        const std::int64_t span = entry.timestamp.size() == 16 ? 60 : 0;
        // The version alone would miss a later reinstall of the same one, so the date must fit
        // too. With a line at second 1000, dates 995 to 1005 pass, or 995 to 1065 without seconds.
        // A timestamp that cannot be read counts as changed.
        const std::int64_t date = alpm_pkg_get_installdate(installed);
        if (!logged || date < *logged - k_install_date_slack_seconds ||
            date > *logged + span + k_install_date_slack_seconds)
            return std::string(name);
    }
    return std::nullopt;
}

} // namespace larkspur
