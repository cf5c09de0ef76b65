#pragma once

// Refreshing the sync databases, the system upgrade and its preflight. The streamed ones write
// their lines through alpm/courses and end with one `complete` line: on success they write it
// themselves, on failure main writes it from the error they return.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <string>
#include <vector>

namespace larkspur {

// sync-database [force]: alpm_db_update over all sync databases; "true" downloads them all
// again.
Result<> run_sync_database(const Operands& operands);

// upgrade [ignore]: the system upgrade, with the comma-separated names held back as well.
Result<> run_upgrade(const Operands& operands);

// prefetch-upgrade: downloads every package file the upgrade would need into the package cache,
// from a private, fresh copy of the sync databases; the system's databases and lock are left
// alone. No plan: nothing but the cache changes.
Result<> run_prefetch_upgrade(const Operands& operands);

// preflight-upgrade [ignore]: what upgrade would do, as one document; nothing is committed.
Result<PreflightResponse> upgrade_preflight(const Settings& settings,
                                            const std::vector<std::string>& ignore);
Result<> run_preflight_upgrade(const Operands& operands);

} // namespace larkspur
