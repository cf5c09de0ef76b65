/*
 * Copies what libalpm and the local package records know into plain strings, lists and optionals
 * that own their data. The overloads for alpm_pkg_t and LocalPackage pass through the same
 * helpers, so both sources give the same form of answer. The opening function at the end starts
 * the repository index, loads the installed packages and hands both back together with the handle
 * they were read through.
 */
#include "domain/package_records.hpp"

#include "alpm/compat.hpp"
#include "alpm/package_text.hpp"
#include "records/repository_answers.hpp"
#include "records/record_fields.hpp"

namespace larkspur {

namespace {

// Bare names: no version constraint, no optional-dependency explanation.
std::vector<std::string> dependency_names(alpm_list_t* list)
{
    std::vector<std::string> out;
    // Only the name field is copied, so a dependency on "glibc>=2.38" gives "glibc"; a null list
    // gives an empty vector.
    for (alpm_list_t* item = list; item != nullptr; item = item->next)
        out.emplace_back(static_cast<alpm_depend_t*>(item->data)->name);
    return out;
}

} // namespace

std::optional<std::string> optional_string(const char* text)
{
    // Only null means absent: an empty string stays a present, empty value.
    if (text == nullptr)
        return std::nullopt;
    return std::string(text);
}

std::optional<std::string> optional_string(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    return std::string(*text);
}

std::optional<std::int64_t> install_date_of(alpm_pkg_t* package)
{
    return recorded_date(alpm_pkg_get_installdate(package));
}

std::optional<std::int64_t> install_date_of(const LocalPackage& package)
{
    return recorded_date(package.install_date);
}

std::string reason_word(alpm_pkg_t* package)
{
    return reason_word(alpm_compat::is_dependency(package));
}

std::string reason_word(const LocalPackage& package)
{
    return reason_word(package.dependency);
}

void fill_common(PackageCommon& record, alpm_pkg_t* package)
{
    record.name = alpm_pkg_get_name(package);
    record.version = alpm_pkg_get_version(package);
    // libalpm gives null for a description or URL the package lacks, hence optional_string; name
    // and version are assigned directly and must not be null.
    record.description = optional_string(alpm_pkg_get_desc(package));
    record.url = optional_string(alpm_pkg_get_url(package));
    record.licenses = strings_of(alpm_pkg_get_licenses(package));
    record.groups = strings_of(alpm_pkg_get_groups(package));
    record.provides = dependency_names(alpm_pkg_get_provides(package));
    record.depends = dependency_names(alpm_pkg_get_depends(package));
    record.optdepends = dependency_names(alpm_pkg_get_optdepends(package));
    record.conflicts = dependency_names(alpm_pkg_get_conflicts(package));
    record.replaces = dependency_names(alpm_pkg_get_replaces(package));
}

std::int64_t download_size_of(const AlpmHandle& handle, const SyncDescFields& fields)
{
    return download_size_of(strings_of(alpm_option_get_cachedirs(handle.get())), fields);
}

std::vector<std::string> warnings_of(const AlpmHandle& handle,
                                     const std::vector<std::string>& database_warnings)
{
    // A copy, so the handle's configuration keeps its own list; its warnings come first and
    // duplicates stay.
    std::vector<std::string> warnings = handle.config().warnings;
    warnings.insert(warnings.end(), database_warnings.begin(), database_warnings.end());
    return warnings;
}

Result<InstalledWithRepos>
open_installed_with_repos(const Settings& settings, SyncReader reader, Dependencies dependencies,
                          const std::function<void(const std::vector<LocalPackage>&)>& meanwhile)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // Started before the local packages are loaded and awaited only after `meanwhile`, so that the
    // work can overlap.
    auto pending_index = start_repo_index(*handle, reader);
    LocalPackages installed = load_local_packages(*handle, reader, dependencies);
    // An empty std::function would throw when called. The callback must not keep the reference, as
    // `installed` is moved into the result below.
    if (meanwhile)
        meanwhile(installed.packages);
    // The wait comes before the handle is moved, since the index was started from it.
    RepoIndex index = pending_index.wait();
    return InstalledWithRepos{std::move(*handle), std::move(installed), std::move(index)};
}

} // namespace larkspur
