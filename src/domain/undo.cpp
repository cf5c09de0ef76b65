#include "domain/undo.hpp"

#include "domain/package_cache.hpp"
#include "domain/pacman_log/scan.hpp"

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

std::vector<std::string> cache_dirs_of(const AlpmHandle& handle)
{
    // As libalpm has them: pacman.conf's, in order.
    std::vector<std::string> dirs;
    for (alpm_list_t* item = alpm_option_get_cachedirs(handle.get()); item != nullptr;
         item = item->next)
        dirs.emplace_back(static_cast<const char*>(item->data));
    return dirs;
}

Result<LoadedPackage> load_package_file(const AlpmHandle& handle, const fs::path& file,
                                        const PackageVersion& wanted)
{
    alpm_pkg_t* loaded = nullptr;
    if (alpm_pkg_load(handle.get(), file.c_str(), 1,
                      alpm_option_get_local_file_siglevel(handle.get()), &loaded) != 0)
        return std::unexpected(alpm_failure(handle.get(), "loading '" + file.string() + "'"));
    LoadedPackage package(loaded, &alpm_pkg_free);
    if (wanted.name != alpm_pkg_get_name(loaded) || wanted.version != alpm_pkg_get_version(loaded))
        return fail("the cached file '" + file.string() + "' holds " + alpm_pkg_get_name(loaded) +
                    " " + alpm_pkg_get_version(loaded) + ", not " + wanted.name + " " +
                    wanted.version);
    return package;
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
    std::vector<std::string> order;
    std::map<std::string, Span, std::less<>> spans;
    for (const LogEntry& entry : entries) {
        auto [span, first] = spans.try_emplace(entry.package);
        if (first) {
            order.push_back(entry.package);
            span->second.before = version_before(entry);
        }
        span->second.after = version_after(entry);
    }
    GroupReversal reversal;
    for (const auto& name : order) {
        const Span& span = spans.at(name);
        if (span.before == span.after)
            continue;
        if (span.before)
            reversal.restore.push_back({name, *span.before});
        else
            reversal.remove.push_back(name);
    }
    return reversal;
}

Result<std::vector<std::string>> missing_from_cache(const AlpmHandle& handle,
                                                    const std::vector<PackageVersion>& wanted)
{
    const auto dirs = cache_dirs_of(handle);
    std::vector<std::string> missing;
    for (const auto& package : wanted) {
        auto found = find_cached_package(dirs, package.name, package.version);
        if (!found)
            return std::unexpected(std::move(found.error()));
        if (found->empty())
            missing.push_back("no cached package " + package.name + " " + package.version);
    }
    return missing;
}

Result<std::vector<LoadedPackage>> load_cached_packages(const AlpmHandle& handle,
                                                        const std::vector<PackageVersion>& wanted)
{
    auto missing = missing_from_cache(handle, wanted);
    if (!missing)
        return std::unexpected(std::move(missing.error()));
    if (!missing->empty()) {
        std::string message;
        for (const auto& text : *missing)
            message += (message.empty() ? "" : "; ") + text;
        return fail(std::move(message));
    }
    const auto dirs = cache_dirs_of(handle);
    std::vector<fs::path> files;
    for (const auto& package : wanted) {
        auto found = find_cached_package(dirs, package.name, package.version);
        if (!found)
            return std::unexpected(std::move(found.error()));
        if (found->empty())
            return fail("no cached package " + package.name + " " + package.version);
        files.push_back(found->front().path);
    }
    std::vector<LoadedPackage> loaded;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        auto package = load_package_file(handle, files[i], wanted[i]);
        if (!package)
            return std::unexpected(std::move(package.error()));
        loaded.push_back(std::move(*package));
    }
    return loaded;
}

} // namespace larkspur
