/*
 * Answers the package cache commands in two layers: the run functions turn operands into values,
 * and the functions under them open a libalpm handle, read the cache directories and fill a
 * response. The listings and the preflight read without taking the database lock, while the
 * cleaning takes it first and then computes its plan afresh. Both get that plan from
 * cache_cleaning, so an unchanged cache gives the preflight's plan again and a caller can pass it
 * back as proof of what it saw. Failures travel up as Result values, and the first one ends the
 * command.
 */
#include "cache.hpp"

#include "alpm/courses.hpp"
#include "alpm/handle.hpp"
#include "alpm/interrupt.hpp"
#include "alpm/transaction.hpp"
#include "core/text.hpp"
#include "protocol/events.hpp"
#include "protocol/output.hpp"

#include <alpm.h>

#include <optional>
#include <utility>

namespace larkspur {

Result<CacheListResponse> cache_listing(const Settings& settings)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    auto files = read_package_cache(handle->config().cache_dirs);
    if (!files)
        return std::unexpected(std::move(files.error()));
    CacheListResponse response;
    response.packages.reserve(files->size());
    for (auto& file : *files) {
        response.total_size += file.size;
        response.packages.push_back(CachePackage{
            .name = std::move(file.name),
            .version = std::move(file.version),
            .filename = std::move(file.filename),
            .size = file.size,
        });
    }
    return response;
}

Result<CachedVersionsResponse> cached_versions(const Settings& settings,
                                               const std::optional<std::string>& name)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // A name without cached files gives an empty list here, not an error.
    auto files = name ? read_cached_package(handle->config().cache_dirs, *name)
                      : read_package_cache(handle->config().cache_dirs);
    if (!files)
        return std::unexpected(std::move(files.error()));
    CachedVersionsResponse response;
    response.versions.reserve(files->size());
    for (auto& file : *files) {
        // Stays empty when the package is not installed, which also leaves is_older false.
        std::optional<std::string> installed_version;
        if (alpm_pkg_t* installed = alpm_db_get_pkg(handle->local_db(), file.name.c_str()))
            installed_version = alpm_pkg_get_version(installed);
        // Negative means the cached file is older: 1.9-1 against an installed 1.10-1 gives true,
        // 1:0.1-1 gives false because its epoch wins. This has to come before the moves below,
        // which take both strings away.
        const bool is_older = installed_version &&
                              alpm_pkg_vercmp(file.version.c_str(), installed_version->c_str()) < 0;
        response.versions.push_back(CachedVersion{
            .name = std::move(file.name),
            .version = std::move(file.version),
            .filename = std::move(file.filename),
            .size = file.size,
            .installed_version = std::move(installed_version),
            .is_older = is_older,
        });
    }
    return response;
}

namespace {

// The list belongs to libalpm, so it is walked here and not freed.
InstalledVersions installed_versions(const AlpmHandle& handle)
{
    InstalledVersions versions;
    for (alpm_list_t* item = alpm_db_get_pkgcache(handle.local_db()); item != nullptr;
         item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        versions.emplace(alpm_pkg_get_name(package), alpm_pkg_get_version(package));
    }
    return versions;
}

Result<CacheCleaning> cache_cleaning(const AlpmHandle& handle, CacheKeep keep)
{
    return plan_cache_cleaning(handle.config().cache_dirs, installed_versions(handle), keep);
}

// Shared by the preflight and the cleaning, so that equal operands mean equal counts: "1" alone
// keeps 1 installed version and 0 of other packages.
CacheKeep keep_operands(const Operands& operands)
{
    return {.installed = operands.count(2, 3), .uninstalled = operands.count(3, 0)};
}

// Removes what the cleaning planned under the database lock, which a transaction that is
// never prepared holds: no package manager changes the cache meanwhile. With `expected`, the
// plan made under the lock must be that one, or nothing goes.
Result<std::string> clean_cache(const Settings& settings, CacheKeep keep,
                                const std::optional<std::string>& expected)
{
    auto handle = open_system_handle(settings);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // Has to stay alive until the return, as it holds the lock while the plan is made and the
    // files go.
    auto lock = Transaction::begin(handle->get(), 0);
    if (!lock)
        return std::unexpected(std::move(lock.error()));
    auto cleaning = cache_cleaning(*handle, keep);
    if (!cleaning)
        return std::unexpected(std::move(cleaning.error()));
    // Compared as text, so the letter case of a given plan must be settled before this point.
    // Without a plan the check is skipped.
    if (expected && *expected != cleaning->plan)
        return std::unexpected(changed_since_preflight());
    // Signatures are logged too, so there can be more log lines than package files in the final
    // count.
    const auto log_removed = [](const std::filesystem::path& path) {
        emit_event(events::Log{.level = "info", .message = "removed " + path.string()});
    };
    if (auto removed = remove_cache_files(*cleaning, SignalGuard::check, log_removed); !removed)
        return std::unexpected(std::move(removed.error()));
    // The count leaves out signatures but the bytes include them: files of 100, 110 and 1000 bytes
    // with one signature of 10 read as 3 files and 1220 bytes.
    return "removed " + count_of(cleaning->remove.size(), "package file", "package files") +
           ", freeing " + count_of(static_cast<std::size_t>(cleaning->freed), "byte", "bytes");
}

} // namespace

// Takes no lock, so the cache can change after the answer; the plan in the response lets the
// cleaning notice.
Result<CacheCleaningResponse> cache_cleaning_preflight(const Settings& settings, CacheKeep keep)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    auto cleaning = cache_cleaning(*handle, keep);
    if (!cleaning)
        return std::unexpected(std::move(cleaning.error()));
    CacheCleaningResponse response{
        .kept = cleaning->kept, .freed = cleaning->freed, .plan = std::move(cleaning->plan)};
    response.remove.reserve(cleaning->remove.size());
    for (auto& removal : cleaning->remove)
        response.remove.push_back(RemovedCachePackage{
            .name = std::move(removal.file.name),
            .version = std::move(removal.file.version),
            .filename = std::move(removal.file.filename),
            .size = removal.file.size,
            .path = removal.file.path.string(),
        });
    return response;
}

Result<> run_list_cache(const Operands& /*operands*/)
{
    return with_settings(
        [](const Settings& settings) { return write_document(cache_listing(settings)); });
}

Result<> run_cached_versions(const Operands& operands)
{
    // Two layers: the Result fails on a bad name, and the optional inside it is empty when no name
    // was given.
    const auto name = operands.optional_package_name(2);
    if (!name)
        return std::unexpected(std::move(name.error()));
    return with_settings(
        [&](const Settings& settings) { return write_document(cached_versions(settings, *name)); });
}

Result<> run_preflight_clean_cache(const Operands& operands)
{
    const CacheKeep keep = keep_operands(operands);
    return with_settings([&](const Settings& settings) {
        return write_document(cache_cleaning_preflight(settings, keep));
    });
}

Result<> run_clean_cache(const Operands& operands)
{
    const CacheKeep keep = keep_operands(operands);
    // Read before the stream starts, so a malformed plan is reported as a plain error document.
    auto expected = operands.plan(4);
    if (!expected)
        return std::unexpected(std::move(expected.error()));
    return with_settings([&](const Settings& settings) {
        // The cleaning runs inside streamed, which carries its log events and then its final
        // message or error.
        return streamed([&] { return clean_cache(settings, keep, *expected); });
    });
}

} // namespace larkspur
