#pragma once

// The security tracker's advisories against what is installed, one package and group at a time.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

namespace larkspur {

// The advisories document: the tracker's groups (fresh, or the cached copy when the tracker
// cannot be reached) held against the installed packages and the sync databases. Errors:
// pacman.conf, libalpm's set-up, and a tracker that gives no copy when there is no cached one.
Result<AdvisoriesResponse> security_advisories(const Settings& settings);

// advisories
Result<> run_advisories(const Operands& operands);

} // namespace larkspur
