#pragma once

// The scheduled-run log: one JSON document per line, appended by every scheduled run and read
// by the scheduled-runs view. Runs may overlap (a timer and a hand-started run), so appending
// takes an exclusive lock on the file.

#include "core/error.hpp"

#include <filesystem>
#include <string_view>

namespace larkspur {

// Appends `line` (one serialised record, without its line feed) and a line feed to the log at
// `path`, under an exclusive flock, in one write, then fsyncs it. Missing directories are
// created with mode 0755 and a missing log with mode 0644, whatever the umask, so that the
// front end, which need not run as root, can read them. Should the previous writer have left
// an unfinished last line, the record starts on a line of its own; should the write fail, the
// file is cut back to where it was. A `line` that is empty or holds a line feed is refused and
// nothing is written.
Result<> append_run_record(const std::filesystem::path& path, std::string_view line);

} // namespace larkspur
