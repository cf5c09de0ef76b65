#pragma once

// The commands that change the system: refreshing the sync databases, the system upgrade and
// its preflight, and the removal of orphans. The streamed ones write their lines through
// src/transaction and end with one `complete` line: on success they write it themselves, on
// failure main writes it from the error they return.

#include "alpm/handle.hpp"
#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "alpm/callbacks.hpp"
#include "alpm/courses.hpp"
#include "core/text.hpp"

#include <string>
#include <vector>

namespace larkspur {

// Adds `names` to the packages libalpm ignores on this handle, beside pacman.conf's IgnorePkg
// and the settings' ignored packages (which open_handle has added already).
Result<> ignore_packages(const AlpmHandle& handle, const std::vector<std::string>& names);

// The targets of a system upgrade: every installed package that a sync database has newer
// (alpm_sync_sysupgrade, no downgrades, as pacman -Su), after check_sync_databases.
AddTargets system_upgrade_targets();

// The closing message of a system upgrade that ran: "there is nothing to do", or "system
// upgraded: N packages installed or upgraded" (", M removed" when it removed any).
std::string upgrade_message(const TransactionSummary& summary);

// The names of the installed packages that OrphanTest selects, in local database order.
std::vector<std::string> orphan_names(const AlpmHandle& handle);

// sync-database: alpm_db_update over all sync databases; `force` downloads them all again.
Result<> sync_database(const Settings& settings, bool force);

// upgrade: the system upgrade, with `ignore` held back as well.
Result<> run_upgrade(const Settings& settings, const std::vector<std::string>& ignore);

// preflight-upgrade: what upgrade would do, as one document; nothing is committed.
Result<PreflightResponse> upgrade_preflight(const Settings& settings,
                                            const std::vector<std::string>& ignore);
Result<> preflight_upgrade(const Settings& settings, const std::vector<std::string>& ignore);

// remove-orphans: removes exactly what list-orphans lists, nothing more (no cascade, no
// recursive removal of their dependencies). No orphans: no transaction at all.
Result<> remove_orphans(const Settings& settings);

} // namespace larkspur
