#pragma once

// Undoing a transaction of the history (a history-groups group) in one libalpm transaction: the
// versions it replaced or removed come back from the package cache (or, when it lacks them, the
// Arch Linux Archive) as pacman -U installs them, the packages it installed are removed, and the
// install reasons are set back afterwards as the group found them.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <string>

namespace larkspur {

// The preflight document of undoing group `id`. A version in neither the cache nor the Archive
// is the document's `error` ("no cached package NAME VERSION in the cache or the Archive" for
// each); an unknown id is the error.
Result<PreflightResponse> undo_preflight(const Settings& settings, const std::string& id);

// undo ID [plan] / preflight-undo ID
Result<> run_undo(const Operands& operands);
Result<> run_preflight_undo(const Operands& operands);

} // namespace larkspur
