#pragma once

// Undoing a transaction of the history: the actions of one history group read back from the
// pacman log, what reverses them, and the cached package files that bring the old versions back.

#include "alpm/handle.hpp"
#include "core/error.hpp"
#include "domain/cached_packages.hpp"
#include "protocol/models.hpp"

#include <alpm.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// The package actions of the group of the log at `log_file` whose history-groups id is `id`, in
// the order they happened. No group has that id: "no transaction with id 'ID'". A log that
// cannot be read is the error of the history.
Result<std::vector<LogEntry>> read_history_group(const std::filesystem::path& log_file,
                                                 std::string_view id);

// What reverses a group: each package goes from the state after its last action in the group
// back to the state before its first. `restore` are the packages to bring back at their old
// version (upgraded, downgraded or removed by the group), `remove` those the group installed;
// both in the order of each package's first action. A package the group left as it found it (a
// reinstall, an install removed again) is in neither.
struct GroupReversal {
    std::vector<PackageVersion> restore;
    std::vector<std::string> remove;
};

GroupReversal reverse_group(std::span<const LogEntry> entries);

// How far apart libalpm's install date of a package and the log line of its installation may be:
// it takes the date just before it writes the package's database entry and then the line.
inline constexpr std::int64_t k_install_date_slack_seconds = 5;

// The log is no proof of a transaction (pacman writes its command line into it as given, line
// feeds and all), so a group is undone only while the system is as the group left it: the first
// package of `entries` (in the order of its first action) that `local_db` does not hold so, or
// nothing. A package whose last action in the group installed, upgraded, downgraded or
// reinstalled it must be installed at that version with an install date within
// k_install_date_slack_seconds of that action's line (within its minute, for a timestamp without
// seconds); one whose last action removed it must not be installed.
std::optional<std::string> first_changed_since(std::span<const LogEntry> entries,
                                               alpm_db_t* local_db);

} // namespace larkspur
