#pragma once

// The record of the scheduled upgrade runs: the scheduled-run log of the settings, one JSON
// object per line, appended after each run. Reported newest first and paged.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larkspur::handlers::scheduled {

// One run as the log stores it: the fields of ScheduledRunEntry, by the same names and in the
// same order.
struct LogEntry {
    std::string timestamp;
    std::string mode;
    bool success = false;
    std::size_t packages_checked = 0;
    std::size_t packages_upgraded = 0;
    std::optional<std::string> error;
    std::vector<std::string> details;
};

struct RunLog {
    std::vector<LogEntry> entries; // in the order of the file
    std::vector<std::string> warnings;
};

// Reads the log at `path`. A missing file holds no runs; a line that is not one run's record
// is skipped and named in `warnings`. A file that cannot be read is an error naming it.
Result<RunLog> read_run_log(const std::filesystem::path& path);

} // namespace larkspur::handlers::scheduled

namespace larkspur {

// The page of runs of the settings' scheduled-run log, newest first, with the number of runs
// and the warnings of the reading.
Result<ScheduledRunsResponse> scheduled_runs(const Settings& settings, std::uint64_t offset,
                                             std::uint64_t limit);

Result<> list_scheduled_runs(const Settings& settings, std::uint64_t offset, std::uint64_t limit);

} // namespace larkspur
