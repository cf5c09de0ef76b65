#include "repositories.hpp"

#include "alpm/handle.hpp"
#include "core/text.hpp"
#include "domain/package_records.hpp"
#include "protocol/output.hpp"
#include "protocol/paging.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace larkspur {

namespace {

SyncPackageDetails sync_details_of(alpm_pkg_t* package)
{
    SyncPackageDetails details;
    fill_common(details, package);
    details.download_size = alpm_pkg_download_size(package);
    fill_build(details, package);
    details.repository = alpm_db_get_name(alpm_pkg_get_db(package));
    return details;
}

std::optional<std::string> optional_copy(const std::optional<std::string_view>& text)
{
    if (!text)
        return std::nullopt;
    return std::string(*text);
}

std::vector<std::string> copies_of(const std::vector<std::string_view>& texts)
{
    return {texts.begin(), texts.end()};
}

// Bare names of whole dependency lines, parsed by libalpm as it parses its own.
std::vector<std::string> dependency_names(const std::vector<std::string_view>& lines)
{
    std::vector<std::string> out;
    for (const std::string_view line : lines) {
        alpm_depend_t* dependency = alpm_dep_from_string(std::string(line).c_str());
        if (dependency == nullptr)
            continue;
        out.emplace_back(dependency->name);
        alpm_dep_free(dependency);
    }
    return out;
}

SyncPackageDetails sync_details_of(const AlpmHandle& handle, const SyncEntry& entry,
                                   const std::string& repository)
{
    const SyncDescFields fields = parse_sync_desc(entry.desc);
    SyncPackageDetails details;
    details.name = entry.name;
    details.version = entry.version;
    details.description = optional_copy(entry.description);
    details.url = optional_copy(fields.url);
    details.licenses = copies_of(fields.licenses);
    details.groups = copies_of(fields.groups);
    details.provides = dependency_names(fields.provides);
    details.depends = dependency_names(fields.depends);
    details.optdepends = dependency_names(fields.optdepends);
    details.conflicts = dependency_names(fields.conflicts);
    details.replaces = dependency_names(fields.replaces);
    details.download_size = download_size_of(handle, fields);
    details.installed_size = fields.installed_size;
    details.packager = optional_copy(fields.packager);
    details.architecture = optional_copy(fields.architecture);
    details.build_date = fields.build_date;
    details.repository = repository;
    return details;
}

InstalledFilter installed_filter_of(const std::optional<bool>& installed)
{
    if (!installed)
        return InstalledFilter::none;
    return *installed ? InstalledFilter::installed : InstalledFilter::not_installed;
}

SearchSort search_sort_of(const std::optional<std::string>& word)
{
    if (word == "name")
        return SearchSort::name;
    if (word == "version")
        return SearchSort::version;
    if (word == "repository")
        return SearchSort::repository;
    return SearchSort::none;
}

} // namespace

Result<SearchResponse> repository_search(const Settings& settings, const SearchOptions& options,
                                         SyncReader reader)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    const LowerCaseMatcher matcher(to_lower(options.query));

    struct Match {
        const SyncPackage* package;
        const std::string* repository;
        alpm_pkg_t* installed;
    };
    std::vector<Match> matches;
    const SyncPackageLists databases = load_sync_packages(*handle, reader);
    for (const SyncPackageList& database : databases.usable) {
        for (const SyncPackage& package : database.packages) {
            if (matcher.matches(package.name) ||
                (package.description && matcher.matches(*package.description)))
                matches.push_back({&package, database.name.get(), nullptr});
        }
    }

    SearchResponse response;
    // The local database is read only once something matched: a search that matches nothing
    // never needs it.
    for (auto& match : matches) {
        match.installed = alpm_db_get_pkg(handle->local_db(), match.package->name.data());
        ++(match.installed ? response.total_installed : response.total_not_installed);
    }
    if (options.installed_filter != InstalledFilter::none) {
        const bool want_installed = options.installed_filter == InstalledFilter::installed;
        std::erase_if(matches, [&](const Match& match) {
            return want_installed != (match.installed != nullptr);
        });
    }
    response.total = matches.size();

    switch (options.sort_by) {
    case SearchSort::none: break;
    case SearchSort::name:
        stable_sort_directed(matches, options.sort_dir, [](const Match& a, const Match& b) {
            return a.package->name < b.package->name;
        });
        break;
    case SearchSort::version:
        stable_sort_directed(matches, options.sort_dir, [](const Match& a, const Match& b) {
            return alpm_pkg_vercmp(a.package->version.data(), b.package->version.data()) < 0;
        });
        break;
    case SearchSort::repository:
        stable_sort_directed(matches, options.sort_dir, [](const Match& a, const Match& b) {
            return *a.repository < *b.repository;
        });
        break;
    }
    for (const Match& match : page_of(std::move(matches), options.offset, options.limit)) {
        response.results.push_back(SearchResult{
            .name = std::string(match.package->name),
            .version = std::string(match.package->version),
            .description = match.package->description
                               ? std::optional<std::string>(*match.package->description)
                               : std::nullopt,
            .repository = *match.repository,
            .installed = match.installed != nullptr,
            .installed_version = match.installed
                                     ? optional_string(alpm_pkg_get_version(match.installed))
                                     : std::nullopt,
        });
    }
    response.repositories = databases.names;
    return response;
}

Result<SyncPackageDetails> sync_package_details(const Settings& settings, std::string_view name,
                                                const std::optional<std::string>& repo,
                                                SyncReader reader)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    const std::string key(name);
    // The databases in registration order, as libalpm would look: the first that holds the
    // name, and none after it, is read. A database libalpm cannot read holds nothing.
    SyncDatabases report;
    for (const SyncDatabaseFile& database : readable_sync_databases(*handle, report)) {
        if (repo && *repo != database.name)
            continue;
        if (reader != SyncReader::libalpm) {
            const auto wanted = [&](std::string_view candidate) { return candidate == key; };
            auto packages = reader == SyncReader::index
                                ? read_sync_db_indexed(index_target_of(*handle, database), wanted)
                                : read_sync_db_packages(database.file, wanted);
            if (packages) {
                const auto& entries = packages->entries();
                const auto found = std::ranges::lower_bound(entries, key, {}, &SyncEntry::name);
                if (found != entries.end() && found->name == key)
                    return sync_details_of(*handle, *found, database.name);
                continue;
            }
        }
        if (alpm_pkg_t* package = alpm_db_get_pkg(database.db, key.c_str()))
            return sync_details_of(package);
    }
    return fail("Package '" + key + "' not found in sync databases");
}

Result<> run_search(const Operands& operands)
{
    auto query = operands.required_text(2, "search query");
    if (!query)
        return std::unexpected(std::move(query.error()));
    const SearchOptions options{
        .query = std::move(*query),
        .offset = operands.count(3, 0),
        .limit = operands.count(4, 50),
        .installed_filter = installed_filter_of(operands.installed_filter(5)),
        .sort_by = search_sort_of(operands.optional_text(6)),
        .sort_dir = sort_direction_of(operands.optional_text(7)),
    };
    if (auto valid = validate_search_query(options.query); !valid)
        return valid;
    if (auto valid = validate_pagination(options.offset, options.limit); !valid)
        return valid;
    return with_settings([&](const Settings& settings) {
        return write_document(repository_search(settings, options));
    });
}

Result<> run_sync_info(const Operands& operands)
{
    auto name = operands.package_name(2, "package name");
    if (!name)
        return std::unexpected(std::move(name.error()));
    const auto repo = operands.optional_text(3);
    return with_settings([&](const Settings& settings) {
        return write_document(sync_package_details(settings, *name, repo));
    });
}

} // namespace larkspur
