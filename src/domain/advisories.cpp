/*
 * Collects the installed packages and the sync databases' packages into one set of targets, then
 * hands them to the matcher together with the tracker's groups. Reading and matching are separate
 * steps, so targets read once can serve several matches. The matcher receives pointers into the
 * targets, which therefore have to outlive the call.
 */
#include "domain/advisories.hpp"

#include "alpm/local_db.hpp"
#include "domain/package_records.hpp"

namespace larkspur {

namespace {

// Prefers the index of the local database and stores it in `indexed`. Without a usable index,
// `indexed` stays empty and the list comes from libalpm's package cache.
std::vector<InstalledRelease> installed_packages(const AlpmHandle& handle,
                                                 std::optional<LocalPackages>& indexed)
{
    std::vector<InstalledRelease> installed;
    // Only names and versions are used below, so dependencies are not asked for.
    indexed = indexed_local_packages(handle, SyncReader::index, Dependencies::skipped);
    if (indexed) {
        installed.reserve(indexed->packages.size());
        for (const LocalPackage& package : indexed->packages)
            installed.push_back({package.name, package.version});
        return installed;
    }
    for (alpm_list_t* item = alpm_db_get_pkgcache(handle.local_db()); item != nullptr;
         item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        installed.push_back({alpm_pkg_get_name(package), alpm_pkg_get_version(package)});
    }
    return installed;
}

} // namespace

AdvisoryTargets read_advisory_targets(const AlpmHandle& handle,
                                      const std::function<void()>& meanwhile)
{
    AdvisoryTargets targets;
    // No desc is kept: the readers give each package's pkgbase beside its version.
    targets.databases = load_sync_packages(handle, SyncReader::index, {}, [&] {
        targets.installed = installed_packages(handle, targets.local);
        // Calling an empty std::function would throw.
        if (meanwhile)
            meanwhile();
    });
    return targets;
}

AdvisoryFindings find_advisories(const AlpmHandle& handle, const std::vector<TrackerGroup>& groups)
{
    return find_advisories(handle, read_advisory_targets(handle), groups);
}

AdvisoryFindings find_advisories(const AlpmHandle& handle, const AdvisoryTargets& targets,
                                 const std::vector<TrackerGroup>& groups)
{
    // One inner list for each usable database, in the same order; a database without packages
    // keeps its empty list.
    std::vector<std::vector<const SyncEntry*>> databases;
    databases.reserve(targets.databases.usable.size());
    for (const SyncPackageList& list : targets.databases.usable) {
        auto& entries = databases.emplace_back();
        entries.reserve(list.packages.size());
        for (const SyncPackage& package : list.packages)
            entries.push_back(&package);
    }
    const std::string db_path = handle.config().db_path;
    // The base of an installed package is looked up through a callback, under the database path
    // taken from the handle's configuration.
    AdvisoryFindings findings = match_advisories(
        {.installed = targets.installed,
         .databases = databases,
         .local_base =
             [&](const InstalledRelease& package) { return local_desc_base(db_path, package); }},
        groups);
    findings.database_warnings = warnings_of(handle, targets.databases.warnings);
    return findings;
}

} // namespace larkspur
