#pragma once

// The orphans, as domain/orphans tells them, with their repositories (list-orphans).

#include "alpm/sync_db/reader.hpp"
#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

namespace larkspur {

// `reader` picks how the sync databases are read; both readers give the same answers.
Result<OrphanListResponse> orphan_listing(const Settings& settings,
                                          SyncReader reader = SyncReader::fast);

// No operands.
Result<> run_list_orphans(const Operands& operands);

} // namespace larkspur
