/*
 * Answers the two questions about installed packages and adapts each to the command line. The run
 * functions check their operands first, so a bad operand is reported before any settings are
 * loaded. with_settings then supplies the settings to a query function, whose document or error
 * goes to write_document. The listing joins the local packages with a name-to-repository map,
 * while the single lookup asks the local database for one exact name.
 */
#include "installed.hpp"

#include "alpm/handle.hpp"
#include "alpm/local_db.hpp"
#include "domain/package_records.hpp"
#include "protocol/output.hpp"

#include <utility>
#include <vector>

namespace larkspur {

Result<PackageListResponse>
installed_listing(const Settings& settings, const ListInstalledOptions& options, SyncReader reader)
{
    auto opened = open_installed_with_repos(settings, reader, Dependencies::skipped, {});
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    const auto& [handle, installed, index] = *opened;

    const RepoMap& repo_map = *index.map;
    return installed_answer(
        installed.packages, options,
        [&](std::string_view name) -> const std::string* {
            // A name absent from the map gives null, meaning no repository. Otherwise the pointer
            // borrows the map's string, so it must not outlive the opened data.
            const auto found = repo_map.find(name);
            return found == repo_map.end() ? nullptr : found->second.get();
        },
        index.names, warnings_of(handle, index.warnings));
}

Result<PackageDetails> local_package_details(const Settings& settings, std::string_view name,
                                             SyncReader reader)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // libalpm takes a zero-terminated string, which a string_view does not promise.
    const std::string key(name);
    alpm_pkg_t* package = alpm_db_get_pkg(handle->local_db(), key.c_str());
    if (package == nullptr)
        return fail("Package '" + key + "' not found");

    // The package belongs to the handle's local database, so its details are built while the
    // handle is in scope.
    return package_details_of(local_package_of(package), find_package_repo(*handle, key, reader));
}

Result<> run_list_installed(const Operands& operands)
{
    const auto options = list_installed_options_of(operands);
    if (!options)
        return std::unexpected(options.error());
    return with_settings([&](const Settings& settings) {
        return write_document(installed_listing(settings, *options));
    });
}

Result<> run_package_info(const Operands& operands)
{
    auto name = operands.package_name(2, "package name");
    if (!name)
        return std::unexpected(std::move(name.error()));
    return with_settings([&](const Settings& settings) {
        return write_document(local_package_details(settings, *name));
    });
}

} // namespace larkspur
