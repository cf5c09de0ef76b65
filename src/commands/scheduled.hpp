#pragma once

// The scheduled runs: the unattended run a timer starts (scheduled-upgrade), and the record of
// those runs as the scheduled-run log of the settings holds it, newest first and paged
// (scheduled-runs).
//
// The unattended run: refresh the sync databases, then either list the pending
// updates ("check"), upgrade the system ("upgrade"), but only when its preflight finds nothing
// that would need a person's answer, or download the upgrade's packages into the package cache
// ("download", as prefetch-upgrade). Every run that starts appends exactly one record to the
// scheduled-run log, whatever happens to it (a failed refresh, a locked database, a held-back
// upgrade, a failed commit, a signal), and streams what `upgrade` streams, ending with one
// `complete` line.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

enum class ScheduledMode { check, upgrade, download };

// "check", "upgrade" or "download"; anything else is not a mode.
std::optional<ScheduledMode> scheduled_mode(std::string_view word);

// `when` in local time as pacman's log writes it: "2023-12-22T03:00:00+0100".
std::string run_timestamp(std::time_t when);

// "NAME OLD -> NEW", one per pending update, in the order of the update check.
std::vector<std::string> update_lines(const UpdatesResponse& updates);

// Why a preflight holds the upgrade back, one line per reason (a conflict, a replacement, a
// provider choice, a key to import, a skipped package, a failed preparation and each dependency
// it could not satisfy); empty when nothing does.
std::vector<std::string> hold_back_reasons(const PreflightResponse& preflight);

// The run in `mode`, its stream and its record in settings.scheduled_log.
Result<> scheduled_upgrade(const Settings& settings, ScheduledMode mode);

// scheduled-upgrade MODE
Result<> run_scheduled_upgrade(const Operands& operands);

// The page of runs of the settings' scheduled-run log, newest first, with the number of runs
// and the warnings of the reading.
Result<ScheduledRunsResponse> scheduled_runs(const Settings& settings, std::uint64_t offset,
                                             std::uint64_t limit);

// scheduled-runs [offset] [limit], 50 by default.
Result<> run_scheduled_runs(const Operands& operands);

} // namespace larkspur
