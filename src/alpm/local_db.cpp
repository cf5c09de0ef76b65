/*
 * Builds the list of installed packages, either from a stored index or by converting libalpm's own
 * package structures. load_local_packages asks indexed_local_packages first and converts the
 * handle's package cache only when that gives nothing. A failed index read also queues a write,
 * whose callback later opens a second libalpm handle and sends its packages through the same
 * conversion. The converted records point into libalpm's memory, so the handle they came from must
 * outlive them.
 */
#include "alpm/local_db.hpp"

#include "alpm/compat.hpp"
#include "alpm/satisfier.hpp"

#include <string>

namespace larkspur {

namespace {

// local_package_of stores libalpm's validation mask with a plain cast. These equalities make that
// correct, and a differing value stops the build instead of mislabelling packages.
static_assert(validation_bits::none == ALPM_PKG_VALIDATION_NONE &&
              validation_bits::md5sum == ALPM_PKG_VALIDATION_MD5SUM &&
              validation_bits::sha256sum == ALPM_PKG_VALIDATION_SHA256SUM &&
              validation_bits::signature == ALPM_PKG_VALIDATION_SIGNATURE);

// A null list is libalpm's empty list and gives an empty vector.
std::vector<LocalDependency> dependencies_of(alpm_list_t* list)
{
    std::vector<LocalDependency> out;
    for (alpm_list_t* item = list; item != nullptr; item = item->next) {
        const auto* dependency = static_cast<const alpm_depend_t*>(item->data);
        // A dependency such as "glibc>=2.38" carries the version "2.38". One without a bound has a
        // null version, which becomes "" here.
        out.push_back({dependency->name, version_bound_of(dependency->mod),
                       dependency->version != nullptr ? dependency->version : ""});
    }
    return out;
}

} // namespace

LocalPackage local_package_of(alpm_pkg_t* package, Dependencies dependencies)
{
    LocalPackage out{.name = alpm_pkg_get_name(package), .version = alpm_pkg_get_version(package)};
    // libalpm returns null for a field the package lacks, and a string cannot be assigned from
    // null. The member then keeps its default, as do url, packager and architecture below.
    if (const char* description = alpm_pkg_get_desc(package))
        out.description = description;
    out.installed_size = alpm_pkg_get_isize(package);
    out.install_date = alpm_pkg_get_installdate(package);
    out.dependency = alpm_compat::is_dependency(package);
    for (alpm_list_t* item = alpm_pkg_get_groups(package); item != nullptr; item = item->next)
        out.groups.emplace_back(static_cast<const char*>(item->data));
    out.build_date = alpm_pkg_get_builddate(package);
    out.validation = static_cast<std::uint32_t>(alpm_pkg_get_validation(package));
    // With Dependencies::skipped everything below stays at its default, including url, packager,
    // architecture and licenses. An empty field in such a record does not mean that the package
    // has none.
    if (dependencies == Dependencies::skipped)
        return out;
    out.depends = dependencies_of(alpm_pkg_get_depends(package));
    out.optdepends = dependencies_of(alpm_pkg_get_optdepends(package));
    out.provides = dependencies_of(alpm_pkg_get_provides(package));
    if (const char* url = alpm_pkg_get_url(package))
        out.url = url;
    if (const char* packager = alpm_pkg_get_packager(package))
        out.packager = packager;
    if (const char* architecture = alpm_pkg_get_arch(package))
        out.architecture = architecture;
    for (alpm_list_t* item = alpm_pkg_get_licenses(package); item != nullptr; item = item->next)
        out.licenses.emplace_back(static_cast<const char*>(item->data));
    out.conflicts = dependencies_of(alpm_pkg_get_conflicts(package));
    out.replaces = dependencies_of(alpm_pkg_get_replaces(package));
    return out;
}

std::vector<LocalPackage> local_packages_of(alpm_list_t* installed, Dependencies dependencies)
{
    std::vector<LocalPackage> out;
    for (alpm_list_t* item = installed; item != nullptr; item = item->next)
        out.push_back(local_package_of(static_cast<alpm_pkg_t*>(item->data), dependencies));
    return out;
}

std::optional<LocalPackages> indexed_local_packages(const AlpmHandle& handle, SyncReader reader,
                                                    Dependencies dependencies)
{
    // Only the exact value "on" enables the index. This return and the next one come before the
    // queueing, so they leave no write behind.
    if (reader != SyncReader::index || handle.settings().query_index != "on")
        return std::nullopt;
    const std::filesystem::path directory = trusted_query_index_directory().path;
    if (directory.empty())
        return std::nullopt;
    // Both paths are copied into strings because the queued callback captures them and runs after
    // this function has returned.
    const std::string root = alpm_option_get_root(handle.get());
    const std::string db_path = alpm_option_get_dbpath(handle.get());
    // libalpm keeps its database path with a trailing slash, so "/var/lib/pacman/" becomes
    // "/var/lib/pacman/local".
    const std::filesystem::path local_dir = db_path + "local";
    const std::filesystem::path index_file = local_index_file(directory, local_dir);
    if (auto indexed = read_local_index(index_file, local_dir, alpm_version(), dependencies))
        return std::move(*indexed);
    queue_local_index_write(index_file, local_dir, alpm_version(),
                            [root, db_path]() -> std::optional<std::vector<LocalPackage>> {
                                // Kept to the end of the process, which follows at once: the
                                // records point into it.
                                static alpm_handle_t* own = nullptr;
                                alpm_errno_t error{};
                                own = alpm_initialize(root.c_str(), db_path.c_str(), &error);
                                if (own == nullptr)
                                    return std::nullopt;
                                // The default Dependencies::read applies here, so the index gets
                                // full records even when this request asked for skipped ones.
                                return local_packages_of(
                                    alpm_db_get_pkgcache(alpm_get_localdb(own)));
                            });
    return std::nullopt;
}

LocalPackages load_local_packages(const AlpmHandle& handle, SyncReader reader,
                                  Dependencies dependencies)
{
    if (auto indexed = indexed_local_packages(handle, reader, dependencies))
        return std::move(*indexed);
    return LocalPackages{nullptr,
                         local_packages_of(alpm_db_get_pkgcache(handle.local_db()), dependencies)};
}

} // namespace larkspur
