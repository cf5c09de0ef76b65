#pragma once

// The scheduled-run log: one JSON document per line, appended by every scheduled run and read
// by the scheduled-runs view. Runs may overlap (a timer and a hand-started run), so appending
// takes an exclusive lock on the file.

#include "core/error.hpp"
#include "protocol/models.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// Appends `line` (one serialised record, without its line feed) and a line feed to the log at
// `path`, under an exclusive flock, in one write, then fsyncs it. Missing directories are
// created with mode 0755 and a missing log with mode 0644, whatever the umask, so that the
// front end, which need not run as root, can read them. Should the previous writer have left
// an unfinished last line, the record starts on a line of its own; should the write fail, the
// file is cut back to where it was. A `line` that is empty or holds a line feed is refused and
// nothing is written.
Result<> append_run_record(const std::filesystem::path& path, std::string_view line);

struct RunLog {
    std::vector<ScheduledRunEntry> runs; // in the order of the file, oldest first
    std::vector<std::string> warnings;
};

// The most of the scheduled-run log that is read: a daily run's record is well under a
// kilobyte, so this is centuries of runs.
inline constexpr std::size_t k_max_run_log_bytes = std::size_t{64} << 20;

// Reads the log at `path`. A missing file holds no runs; a line that is not one run's record
// is skipped and named in `warnings` (the first twenty; the rest are only counted), blank
// lines are passed over. A record's `error` and `details` may be missing, the other keys are
// required, unknown keys are ignored. A file that cannot be read (not a regular file, larger
// than k_max_run_log_bytes) is an error naming it.
Result<RunLog> read_run_log(const std::filesystem::path& path);

} // namespace larkspur
