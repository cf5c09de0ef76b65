#include "commands/upgrade.hpp"

#include "protocol/events.hpp"
#include "domain/orphans.hpp"
#include "domain/updates.hpp"
#include "protocol/output.hpp"

#include <utility>

namespace larkspur {

Result<> ignore_packages(const AlpmHandle& handle, const std::vector<std::string>& names)
{
    for (const auto& name : names)
        if (alpm_option_add_ignorepkg(handle.get(), name.c_str()) != 0)
            return std::unexpected(alpm_failure(handle.get(), "ignoring '" + name + "'"));
    return {};
}

AddTargets system_upgrade_targets()
{
    return [](alpm_handle_t* handle) -> Result<> {
        if (auto valid = check_sync_databases(handle); !valid)
            return valid;
        if (alpm_sync_sysupgrade(handle, 0) != 0)
            return std::unexpected(alpm_failure(handle, "selecting the system upgrade"));
        return {};
    };
}

std::string upgrade_message(const TransactionSummary& summary)
{
    if (summary.nothing_to_do)
        return "there is nothing to do";
    std::string message = "system upgraded: " + count_of(summary.added, "package", "packages") +
                          " installed or upgraded";
    if (summary.removed > 0)
        message += ", " + std::to_string(summary.removed) + " removed";
    return message;
}

std::vector<std::string> orphan_names(const AlpmHandle& handle)
{
    std::vector<std::string> names;
    alpm_list_t* installed = alpm_db_get_pkgcache(handle.local_db());
    const OrphanTest is_orphan(installed);
    for (alpm_list_t* item = installed; item != nullptr; item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        if (is_orphan(package))
            names.emplace_back(alpm_pkg_get_name(package));
    }
    return names;
}

namespace {

Result<std::string> refresh_stream(const Settings& settings, bool force)
{
    auto handle = open_handle(settings);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    note_download_method(*handle);
    if (auto refreshed = refresh_databases(*handle, force); !refreshed)
        return std::unexpected(std::move(refreshed.error()));
    const std::string databases =
        count_of(alpm_list_count(handle->sync_dbs()), "sync database", "sync databases");
    return force ? "downloaded " + databases + " again" : "refreshed " + databases;
}

Result<std::string> upgrade_stream(const Settings& settings,
                                   const std::vector<std::string>& ignore)
{
    auto handle = open_handle(settings);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    if (auto ignored = ignore_packages(*handle, ignore); !ignored)
        return std::unexpected(std::move(ignored.error()));
    note_download_method(*handle);
    auto summary = run_transaction(*handle, {.add_targets = system_upgrade_targets()});
    if (!summary)
        return std::unexpected(std::move(summary.error()));
    return upgrade_message(*summary);
}

Result<std::string> orphan_removal_stream(const Settings& settings)
{
    auto handle = open_handle(settings);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // Names, not packages: the transaction changes the local database under the list.
    const std::vector<std::string> names = orphan_names(*handle);
    if (names.empty())
        return "there are no orphans to remove";
    const auto add_orphans = [&](alpm_handle_t* raw) -> Result<> {
        for (const auto& name : names) {
            alpm_pkg_t* package = alpm_db_get_pkg(alpm_get_localdb(raw), name.c_str());
            if (package == nullptr || alpm_remove_pkg(raw, package) != 0)
                return std::unexpected(alpm_failure(raw, "adding orphan '" + name + "'"));
        }
        return {};
    };
    auto summary = run_transaction(*handle, {.add_targets = add_orphans});
    if (!summary)
        return std::unexpected(std::move(summary.error()));
    std::string message = "removed " + count_of(names.size(), "orphan", "orphans") + ":";
    for (const auto& name : names)
        message += " " + name;
    return message;
}

} // namespace

Result<> sync_database(const Settings& settings, bool force)
{
    return streamed([&] { return refresh_stream(settings, force); });
}

Result<> run_upgrade(const Settings& settings, const std::vector<std::string>& ignore)
{
    return streamed([&] { return upgrade_stream(settings, ignore); });
}

Result<PreflightResponse> upgrade_preflight(const Settings& settings,
                                            const std::vector<std::string>& ignore)
{
    // Once the transaction is released the handle holds no lock, and freeing every package of
    // the sync databases only costs time just before the process ends.
    auto handle = open_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    if (auto ignored = ignore_packages(*handle, ignore); !ignored)
        return std::unexpected(std::move(ignored.error()));
    return preflight(*handle, {.add_targets = system_upgrade_targets()}, Listed::additions);
}

Result<> preflight_upgrade(const Settings& settings, const std::vector<std::string>& ignore)
{
    auto record = upgrade_preflight(settings, ignore);
    if (!record)
        return std::unexpected(std::move(record.error()));
    return write_document(*record);
}

Result<> remove_orphans(const Settings& settings)
{
    return streamed([&] { return orphan_removal_stream(settings); });
}

} // namespace larkspur
