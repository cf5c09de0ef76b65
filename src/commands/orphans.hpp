#pragma once

// The orphans, as domain/orphans tells them: listed with their repositories (list-orphans), and
// removed, exactly what list-orphans lists and nothing more: no cascade, no recursive removal of
// their dependencies; no orphans, no transaction at all (remove-orphans).

#include "alpm/handle.hpp"
#include "alpm/sync_db/reader.hpp"
#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <string>
#include <vector>

namespace larkspur {

// `reader` picks how the sync databases are read; both readers give the same answers.
Result<OrphanListResponse> orphan_listing(const Settings& settings,
                                          SyncReader reader = SyncReader::fast);

// No operands.
Result<> run_list_orphans(const Operands& operands);

// The names of the installed packages that OrphanTest selects, in local database order.
std::vector<std::string> orphan_names(const AlpmHandle& handle);

// remove-orphans [plan]: removes exactly those, and only as confirmed when a plan is given.
Result<> run_remove_orphans(const Operands& operands);

// What remove-orphans would remove, as a preflight document; no operands.
Result<PreflightResponse> orphan_removal_preflight(const Settings& settings);
Result<> run_preflight_remove_orphans(const Operands& operands);

} // namespace larkspur
