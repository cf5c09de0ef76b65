/*
 * Answers two questions about the sync repositories: which packages match a query by name or
 * description, and what one package's details are. The run_ functions check their operands first,
 * then load the settings and hand the response or its error to write_document. The builders
 * beneath them open a handle of their own for each call and write nothing. The search goes through
 * every usable database and asks the local one what is installed, while the details lookup stops
 * at the first database that holds the name.
 */
#include "repositories.hpp"

#include "alpm/handle.hpp"
#include "alpm/package_text.hpp"
#include "domain/package_records.hpp"
#include "protocol/output.hpp"

#include <utility>
#include <vector>

namespace larkspur {

namespace {

// The libalpm route to the details, taken when a database is not read directly. The repository
// name comes from the database that owns the package, so the caller need not pass it.
SyncPackageDetails sync_details_of(alpm_pkg_t* package)
{
    SyncPackageDetails details;
    fill_common(details, package);
    details.download_size = alpm_pkg_download_size(package);
    fill_build(details, package);
    details.repository = alpm_db_get_name(alpm_pkg_get_db(package));
    return details;
}

} // namespace

Result<SearchResponse> repository_search(const Settings& settings, const SearchOptions& options,
                                         SyncReader reader)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    const SearchQuery query(options.query);
    std::vector<SearchMatch> matches;
    // Two lists come out of this: usable feeds the matching, while names goes into the answer as
    // it is, so a repository can be listed without having contributed a match.
    const SyncPackageLists databases = load_sync_packages(*handle, reader);
    for (const SyncPackageList& database : databases.usable)
        query.add_matches(matches, *database.name, database.packages);
    // Installed state is looked up by name alone: with alpha 1.0-1 installed, an alpha 2.0-1 in
    // any repository counts as installed, at version 1.0-1.
    alpm_db_t* const local = handle->local_db();
    return search_answer(
        std::move(matches), options,
        [&](std::string_view name) {
            // The entries' views are followed by a NUL.
            alpm_pkg_t* installed = alpm_db_get_pkg(local, name.data());
            return installed ? optional_string(alpm_pkg_get_version(installed)) : std::nullopt;
        },
        databases.names);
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
        // A direct read that fails falls through to libalpm below, for this database only.
        if (reader != SyncReader::libalpm) {
            const auto wanted = [&](std::string_view candidate) { return candidate == key; };
            auto packages = reader == SyncReader::index
                                ? read_sync_db_indexed(index_target_of(*handle, database), wanted)
                                : read_sync_db_packages(database.file, wanted);
            if (packages) {
                if (const SyncEntry* found = find_sync_entry(packages->entries(), key))
                    return sync_details_of(*found, database.name,
                                           strings_of(alpm_option_get_cachedirs(handle->get())));
                // A successful read without the name settles this database, so libalpm is not
                // asked again.
                continue;
            }
        }
        if (alpm_pkg_t* package = alpm_db_get_pkg(database.db, key.c_str()))
            return sync_details_of(package);
    }
    // An unknown repository ends here too, since the loop then skips every database.
    return fail("Package '" + key + "' not found in sync databases");
}

Result<> run_search(const Operands& operands)
{
    // Operands come before settings, so a bad query is reported even when the configuration cannot
    // be read.
    auto options = search_options_of(operands);
    if (!options)
        return std::unexpected(std::move(options.error()));
    return with_settings([&](const Settings& settings) {
        return write_document(repository_search(settings, *options));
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
