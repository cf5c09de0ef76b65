#pragma once

// The record of the scheduled upgrade runs, as the scheduled-run log of the settings holds
// it, reported newest first and paged.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <cstdint>

namespace larkspur {

// The page of runs of the settings' scheduled-run log, newest first, with the number of runs
// and the warnings of the reading.
Result<ScheduledRunsResponse> scheduled_runs(const Settings& settings, std::uint64_t offset,
                                             std::uint64_t limit);

// scheduled-runs [offset] [limit], 50 by default.
Result<> run_scheduled_runs(const Operands& operands);

} // namespace larkspur
