#pragma once

// Undoing a transaction of the history: the actions of one history group read back from the
// pacman log, what reverses them, and the cached package files that bring the old versions back.

#include "alpm/handle.hpp"
#include "core/error.hpp"
#include "domain/cached_packages.hpp"
#include "protocol/models.hpp"

#include <alpm.h>

#include <filesystem>
#include <memory>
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

} // namespace larkspur
