#include "installed.hpp"

#include "alpm/handle.hpp"
#include "core/text.hpp"
#include "domain/package_records.hpp"
#include "protocol/output.hpp"
#include "protocol/paging.hpp"

#include <set>
#include <utility>
#include <vector>

namespace larkspur {

namespace {

constexpr std::string_view k_local_repo = "local";

struct InstalledEntry {
    const LocalPackage* package;
    const std::string* repository; // null: in no sync database
};

std::vector<std::string> validation_words(int validation)
{
    static constexpr std::pair<int, const char*> k_methods[] = {
        {ALPM_PKG_VALIDATION_NONE, "NONE"},
        {ALPM_PKG_VALIDATION_MD5SUM, "MD5SUM"},
        {ALPM_PKG_VALIDATION_SHA256SUM, "SHA256SUM"},
        {ALPM_PKG_VALIDATION_SIGNATURE, "SIGNATURE"},
    };
    std::vector<std::string> words;
    for (const auto& [bit, word] : k_methods)
        if ((validation & bit) != 0)
            words.emplace_back(word);
    return words;
}

ReasonFilter reason_filter_of(const std::optional<std::string>& word)
{
    if (word == "explicit")
        return ReasonFilter::explicit_installs;
    if (word == "dependency")
        return ReasonFilter::dependencies;
    return ReasonFilter::none;
}

InstalledSort installed_sort_of(const std::optional<std::string>& word)
{
    if (word == "name")
        return InstalledSort::name;
    if (word == "size")
        return InstalledSort::size;
    if (word == "date")
        return InstalledSort::date;
    return InstalledSort::none;
}

} // namespace

Result<PackageListResponse>
installed_listing(const Settings& settings, const ListInstalledOptions& options, SyncReader reader)
{
    auto opened = open_installed_with_repos(settings, reader, Dependencies::skipped, {});
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    const auto& [handle, installed, index] = *opened;
    const RepoMap& repo_map = *index.map;

    std::set<std::string> repositories(index.names.begin(), index.names.end());
    repositories.emplace(k_local_repo);

    std::optional<LowerCaseMatcher> matcher;
    if (options.search)
        matcher.emplace(to_lower(*options.search));

    PackageListResponse response;
    std::vector<InstalledEntry> entries;
    for (const LocalPackage& package : installed.packages) {
        if (matcher && !matcher->matches(package.name) &&
            (!package.description || !matcher->matches(*package.description)))
            continue;
        const auto found = repo_map.find(package.name);
        const std::string* repository = found == repo_map.end() ? nullptr : found->second.get();
        if (options.repo_filter) {
            const std::string_view repo = repository ? std::string_view(*repository) : k_local_repo;
            if (repo != *options.repo_filter)
                continue;
        }
        ++(package.dependency ? response.total_dependency : response.total_explicit);
        if ((options.filter == ReasonFilter::explicit_installs && package.dependency) ||
            (options.filter == ReasonFilter::dependencies && !package.dependency))
            continue;
        entries.push_back({&package, repository});
    }
    response.total = entries.size();

    switch (options.sort_by) {
    case InstalledSort::none: break;
    case InstalledSort::name:
        stable_sort_directed(entries, options.sort_dir,
                             [](const InstalledEntry& a, const InstalledEntry& b) {
                                 return a.package->name < b.package->name;
                             });
        break;
    case InstalledSort::size:
        stable_sort_directed(entries, options.sort_dir,
                             [](const InstalledEntry& a, const InstalledEntry& b) {
                                 return a.package->installed_size < b.package->installed_size;
                             });
        break;
    case InstalledSort::date:
        // A missing date (0) sorts before every date.
        stable_sort_directed(entries, options.sort_dir,
                             [](const InstalledEntry& a, const InstalledEntry& b) {
                                 return install_date_of(*a.package) < install_date_of(*b.package);
                             });
        break;
    }

    for (const auto& entry : page_of(std::move(entries), options.offset, options.limit)) {
        const LocalPackage& package = *entry.package;
        response.packages.push_back(Package{
            .name = std::string(package.name),
            .version = std::string(package.version),
            .description = optional_string(package.description),
            .installed_size = package.installed_size,
            .install_date = install_date_of(package),
            .reason = reason_word(package),
            .repository =
                entry.repository ? std::optional<std::string>(*entry.repository) : std::nullopt,
        });
    }
    response.repositories.assign(repositories.begin(), repositories.end());
    response.warnings = warnings_of(handle, index.warnings);
    return response;
}

Result<PackageDetails> local_package_details(const Settings& settings, std::string_view name,
                                             SyncReader reader)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    const std::string key(name);
    alpm_pkg_t* package = alpm_db_get_pkg(handle->local_db(), key.c_str());
    if (package == nullptr)
        return fail("Package '" + key + "' not found");

    PackageDetails details;
    fill_common(details, package);
    fill_build(details, package);
    details.install_date = install_date_of(package);
    details.reason = reason_word(package);
    details.validation = validation_words(alpm_pkg_get_validation(package));
    details.repository = find_package_repo(*handle, key, reader);
    return details;
}

Result<> run_list_installed(const Operands& operands)
{
    const ListInstalledOptions options{
        .offset = operands.count(2, 0),
        .limit = operands.count(3, 50),
        .search = operands.optional_text(4),
        .filter = reason_filter_of(operands.optional_filter_text(5)),
        .repo_filter = operands.optional_filter_text(6),
        .sort_by = installed_sort_of(operands.optional_text(7)),
        .sort_dir = sort_direction_of(operands.optional_text(8)),
    };
    if (auto valid = validate_pagination(options.offset, options.limit); !valid)
        return valid;
    return with_settings([&](const Settings& settings) {
        return write_document(installed_listing(settings, options));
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
