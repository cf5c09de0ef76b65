/*
 * Joins three sources into one answer: the Archive's listing supplies the entries and their order,
 * while the package cache and the local database only set flags on them. A cached or installed
 * version absent from the listing therefore does not appear. The first step to fail ends the query
 * with its own error.
 */
#include "archive.hpp"

#include "alpm/handle.hpp"
#include "domain/package_archive.hpp"
#include "domain/package_cache.hpp"
#include "protocol/output.hpp"

#include <alpm.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace larkspur {

Result<ArchiveVersionsResponse> archive_versions(const Settings& settings, const std::string& name)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    auto cached = read_cached_package(handle->config().cache_dirs, name);
    if (!cached)
        return std::unexpected(std::move(cached.error()));
    auto files = read_archive_listing(settings, name, archive_architectures(handle->config()));
    if (!files)
        return std::unexpected(std::move(files.error()));
    std::optional<std::string> installed;
    if (alpm_pkg_t* package = alpm_db_get_pkg(handle->local_db(), name.c_str()))
        installed = alpm_pkg_get_version(package);
    ArchiveVersionsResponse response{.package = name};
    response.versions.reserve(files->size());
    for (auto& file : *files) {
        // Both flags are worked out before the push below moves the filename and version out of
        // the file.
        const bool is_cached =
            std::ranges::find(*cached, file.filename, &CacheFile::filename) != cached->end();
        // An empty optional equals no string, so nothing is marked when the package is not
        // installed. Architecture is not compared: with 1.2-1 installed, each listed 1.2-1 file is
        // marked.
        const bool is_installed = installed == file.version;
        response.versions.push_back(ArchiveVersion{
            .version = std::move(file.version),
            .arch = std::move(file.arch),
            .filename = std::move(file.filename),
            .url = std::move(file.url),
            .signed_ = file.is_signed,
            .cached = is_cached,
            .installed = is_installed,
        });
    }
    return response;
}

Result<> run_archive_versions(const Operands& operands)
{
    auto name = operands.package_name(2, "package name");
    if (!name)
        return std::unexpected(std::move(name.error()));
    return with_settings([&](const Settings& settings) {
        return write_document(archive_versions(settings, *name));
    });
}

} // namespace larkspur
