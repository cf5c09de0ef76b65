#pragma once

// The system upgrade as upgrade, preflight-upgrade and the scheduled run make it: the packages
// held back, the targets, and the closing message.

#include "alpm/courses.hpp"
#include "alpm/handle.hpp"
#include "core/error.hpp"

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

} // namespace larkspur
