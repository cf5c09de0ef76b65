#pragma once

// The fields the query records take from an installed or a sync package the same way, and the
// opening every view of the installed packages beside the repositories starts with.

#include "alpm/handle.hpp"
#include "alpm/local_db.hpp"
#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"

#include <alpm.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// libalpm's null string as no value.
std::optional<std::string> optional_string(const char* text);
std::optional<std::string> optional_string(std::optional<std::string_view> text);

// No date when libalpm has none (0).
std::optional<std::int64_t> install_date_of(alpm_pkg_t* package);
std::optional<std::int64_t> install_date_of(const LocalPackage& package);

// "dependency" or "explicit", as the records spell the install reason.
std::string reason_word(alpm_pkg_t* package);
std::string reason_word(const LocalPackage& package);

// Name, version, description, URL, licenses, groups and the bare names of the dependency lists.
void fill_common(PackageCommon& record, alpm_pkg_t* package);

// The size and build fields both detail records carry.
template <class Details> void fill_build(Details& details, alpm_pkg_t* package)
{
    details.installed_size = alpm_pkg_get_isize(package);
    details.packager = optional_string(alpm_pkg_get_packager(package));
    details.architecture = optional_string(alpm_pkg_get_arch(package));
    details.build_date = alpm_pkg_get_builddate(package);
}

// What alpm_pkg_download_size gives for a sync package the fast reader read, with the handle's
// cache directories (records/repository_answers.hpp).
std::int64_t download_size_of(const AlpmHandle& handle, const SyncDescFields& fields);

// What pacman.conf warned about, then what the sync databases did.
std::vector<std::string> warnings_of(const AlpmHandle& handle,
                                     const std::vector<std::string>& database_warnings);

struct InstalledWithRepos {
    AlpmHandle handle;
    LocalPackages installed; // load_local_packages
    RepoIndex index;
};

// The installed packages (their dependency lists as `dependencies` says) and the repository
// lookup, both through `reader`. The sync databases are read on their own threads while the
// local one is loaded and `meanwhile`, when given, works on its packages.
Result<InstalledWithRepos>
open_installed_with_repos(const Settings& settings, SyncReader reader, Dependencies dependencies,
                          const std::function<void(const std::vector<LocalPackage>&)>& meanwhile);

} // namespace larkspur
