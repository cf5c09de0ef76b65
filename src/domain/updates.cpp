#include "domain/updates.hpp"

#include "alpm/callbacks.hpp"
#include "alpm/courses.hpp"
#include "alpm/private_db_dir.hpp"
#include "config/pacman_conf.hpp"
#include "core/text.hpp"
#include "domain/package_records.hpp"
#include "records/record_fields.hpp"
#include "records/update_answers.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace larkspur {

namespace {

static_assert(k_usage_upgrade == ALPM_DB_USAGE_UPGRADE);

// An installed package from the local index, or from libalpm, whose desc it reads on first use.
struct InstalledPackage {
    std::string_view name;
    std::string_view version; // followed by a NUL
    const LocalPackage* record;
    alpm_pkg_t* package;

    std::int64_t installed_size() const
    {
        return record != nullptr ? record->installed_size : alpm_pkg_get_isize(package);
    }
    // IgnorePkg/IgnoreGroup holds for it.
    bool ignored(const AlpmHandle& handle, const IgnoreRules& rules) const
    {
        return record != nullptr ? rules(name, record->groups)
                                 : alpm_pkg_should_ignore(handle.get(), package) != 0;
    }
};

struct NewerVersion {
    const SyncPackage* package = nullptr; // null: no newer version
    const SyncPackageList* database = nullptr;
    bool ignored = false; // IgnorePkg/IgnoreGroup holds for the newer package
    std::int64_t download_size = 0;
    std::int64_t installed_size = 0;
};

// alpm_sync_get_new_version over the loaded databases: the package of the first database
// that holds the name, when its version is newer.
NewerVersion newer_version(const AlpmHandle& handle, const IgnoreRules& rules,
                           const SyncPackageLists& databases, const InstalledPackage& installed)
{
    NewerVersion newer;
    for (const SyncPackageList& database : databases.usable) {
        if (const SyncPackage* found = database.find(installed.name)) {
            if (!is_newer_version(found->version, installed.version))
                return newer;
            newer.package = found;
            newer.database = &database;
            break;
        }
    }
    if (!newer.package)
        return newer;
    if (alpm_pkg_t* package = newer.package->package) {
        newer.ignored = alpm_pkg_should_ignore(handle.get(), package) != 0;
        newer.download_size = alpm_pkg_download_size(package);
        newer.installed_size = alpm_pkg_get_isize(package);
        return newer;
    }
    const SyncDescFields fields = parse_sync_desc(newer.package->desc);
    newer.ignored = rules(newer.package->name, fields.groups);
    newer.download_size = download_size_of(handle, fields);
    newer.installed_size = fields.installed_size;
    return newer;
}

// libalpm says why a download failed only in its log; the errors it logs go into the error.
void collect_errors(void* context, alpm_loglevel_t level, const char* format, va_list args)
{
    if ((level & ALPM_LOG_ERROR) == 0)
        return;
    const auto text = format_log_message(format, args);
    if (!text)
        return;
    std::string_view message(*text);
    while (!message.empty() && is_c_space(message.back()))
        message.remove_suffix(1);
    static_cast<std::vector<std::string>*>(context)->emplace_back(message);
}

} // namespace

Result<UpdatesResponse> pending_updates(const Settings& settings, SyncReader reader)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    return pending_updates(*handle, reader);
}

Result<UpdatesResponse> pending_updates(const AlpmHandle& handle, SyncReader reader)
{
    // Without a valid index, libalpm reads the desc only of the packages with an update: their
    // size and groups are all the check needs of them.
    const auto indexed = indexed_local_packages(handle, reader, Dependencies::skipped);
    std::vector<InstalledPackage> installed;
    if (indexed) {
        for (const LocalPackage& package : indexed->packages)
            installed.push_back({package.name, package.version, &package, nullptr});
    } else {
        for (alpm_list_t* item = alpm_db_get_pkgcache(handle.local_db()); item != nullptr;
             item = item->next) {
            auto* package = static_cast<alpm_pkg_t*>(item->data);
            installed.push_back(
                {alpm_pkg_get_name(package), alpm_pkg_get_version(package), nullptr, package});
        }
    }
    // The fast reader keeps the whole desc of the installed names only: an update's sizes and
    // groups come from there.
    std::unordered_set<std::string_view> installed_names;
    for (const InstalledPackage& package : installed)
        installed_names.insert(package.name);
    const SyncPackageLists databases = load_sync_packages(
        handle, reader, [&](std::string_view name) { return installed_names.contains(name); });

    const IgnoreRules rules = ignore_rules_of(handle.config(), handle.settings());
    UpdatesResponse response;
    response.warnings = warnings_of(handle, databases.warnings);
    for (const InstalledPackage& package : installed) {
        const NewerVersion newer = newer_version(handle, rules, databases, package);
        if (!newer.package)
            continue;
        int usage = 0;
        alpm_db_get_usage(newer.database->db, &usage);
        const bool ignored = newer.ignored || package.ignored(handle, rules);
        const bool offered = !ignored && (usage & ALPM_DB_USAGE_UPGRADE) != 0;
        add_pending_update(response,
                           {.name = package.name,
                            .current_version = package.version,
                            .new_version = newer.package->version,
                            .repository = newer.database->name.get(),
                            .usage = usage,
                            .ignored = ignored,
                            .download_size = newer.download_size,
                            // Read (a desc, without the index) only for an update offered.
                            .current_size = offered ? package.installed_size() : 0,
                            .new_size = newer.installed_size});
    }
    return response;
}

Result<UpdatesResponse> fresh_pending_updates(const Settings& settings, FreshDownload download)
{
    auto config = read_system_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));
    auto dir = PrivateDbDir::for_config(*config);
    if (!dir)
        return std::unexpected(std::move(dir.error()));

    if (download == FreshDownload::streamed) {
        auto handle = open_handle(settings, *config, Release::at_once, (*dir)->db_path());
        if (!handle)
            return std::unexpected(std::move(handle.error()));
        if (handle->sync_dbs() != nullptr) {
            if (auto refreshed = refresh_databases(*handle, false); !refreshed)
                return std::unexpected(std::move(refreshed.error()));
        }
        // As below: nothing of the private directory is indexed.
        return pending_updates(*handle, SyncReader::fast);
    }
    // Left to the end of the process like the other queries' handles: it keeps nothing open
    // in the directory once the databases are loaded, and takes no lock after the download.
    auto handle = open_handle(settings, *config, Release::at_exit, (*dir)->db_path());
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    if (handle->sync_dbs() != nullptr) {
        std::vector<std::string> errors;
        alpm_option_set_logcb(handle->get(), collect_errors, &errors);
        // 1 when every database was up to date already.
        const bool updated = alpm_db_update(handle->get(), handle->sync_dbs(), 0) >= 0;
        Error error = alpm_failure(handle->get(), "downloading the sync databases");
        // `errors` ends before the handle does.
        alpm_option_set_logcb(handle->get(), nullptr, nullptr);
        if (!updated) {
            for (const auto& message : errors)
                error.message += "; " + message;
            return std::unexpected(std::move(error));
        }
    }
    // The databases of a directory that goes away with the process: an index of them would
    // never be used again.
    return pending_updates(*handle, SyncReader::fast);
}

} // namespace larkspur
