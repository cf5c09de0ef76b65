#include "commands/orphans.hpp"

#include "domain/orphans.hpp"
#include "domain/package_records.hpp"
#include "protocol/output.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

Result<OrphanListResponse> orphan_listing(const Settings& settings, SyncReader reader)
{
    // The orphans are found while the repository names are read; the names are needed only
    // for the orphans' records.
    std::vector<alpm_pkg_t*> orphans;
    const auto find_orphans = [&](alpm_list_t* installed) {
        const OrphanTest is_orphan(installed);
        for (alpm_list_t* item = installed; item != nullptr; item = item->next) {
            auto* package = static_cast<alpm_pkg_t*>(item->data);
            if (is_orphan(package))
                orphans.push_back(package);
        }
    };
    auto opened = open_installed_with_repos(settings, reader, find_orphans);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    const RepoMap& repo_map = *opened->index.map;

    OrphanListResponse response;
    for (alpm_pkg_t* package : orphans) {
        const auto found = repo_map.find(std::string_view(alpm_pkg_get_name(package)));
        response.orphans.push_back(OrphanPackage{
            .name = alpm_pkg_get_name(package),
            .version = alpm_pkg_get_version(package),
            .description = optional_string(alpm_pkg_get_desc(package)),
            .installed_size = alpm_pkg_get_isize(package),
            .install_date = install_date_of(package),
            .repository =
                found == repo_map.end() ? std::nullopt : std::optional<std::string>(*found->second),
        });
    }
    for (const auto& orphan : response.orphans)
        response.total_size += orphan.installed_size;
    return response;
}

Result<> run_list_orphans(const Operands& /*operands*/)
{
    return with_settings(
        [](const Settings& settings) { return write_document(orphan_listing(settings)); });
}

} // namespace larkspur
