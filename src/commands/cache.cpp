#include "cache.hpp"

#include "alpm/handle.hpp"
#include "protocol/output.hpp"

#include <alpm.h>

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
    auto files = name ? read_cached_package(handle->config().cache_dirs, *name)
                      : read_package_cache(handle->config().cache_dirs);
    if (!files)
        return std::unexpected(std::move(files.error()));
    CachedVersionsResponse response;
    response.versions.reserve(files->size());
    for (auto& file : *files) {
        std::optional<std::string> installed_version;
        if (alpm_pkg_t* installed = alpm_db_get_pkg(handle->local_db(), file.name.c_str()))
            installed_version = alpm_pkg_get_version(installed);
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

Result<> run_list_cache(const Operands& /*operands*/)
{
    return with_settings(
        [](const Settings& settings) { return write_document(cache_listing(settings)); });
}

Result<> run_cached_versions(const Operands& operands)
{
    const auto name = operands.optional_package_name(2);
    if (!name)
        return std::unexpected(std::move(name.error()));
    return with_settings(
        [&](const Settings& settings) { return write_document(cached_versions(settings, *name)); });
}

} // namespace larkspur
