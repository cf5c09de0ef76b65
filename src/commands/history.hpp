#pragma once

// The history of the package manager as its log file (pacman.conf's LogFile) records it: the
// package actions one by one, and the same actions grouped by transaction. Both lists are
// newest first and paged. The log is only read.

#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <cstdint>
#include <filesystem>

namespace larkspur {

// The page of package actions of the log at `log_file`, newest first, and how many there are.
// Lines that are not package actions, damaged lines and lines of other programs are passed
// over; only a file that cannot be read is an error, which names it.
Result<HistoryResponse> history_page(const std::filesystem::path& log_file, std::uint64_t offset,
                                     std::uint64_t limit);

// The page of transactions of the log at `log_file`, newest first, each with its actions in
// the order they happened, and how many there are. A group's id is the byte offset of the line
// that opens it, so it stays the same while the log only grows.
Result<HistoryGroupsResponse> history_groups_page(const std::filesystem::path& log_file,
                                                  std::uint64_t offset, std::uint64_t limit);

// history [offset] [limit] and history-groups [offset] [limit] (50 and 20 by default), on the
// log file of the settings' pacman.conf.
Result<> run_history(const Operands& operands);
Result<> run_history_groups(const Operands& operands);

} // namespace larkspur
