#pragma once

// The history of the package manager as its log file (pacman.conf's LogFile) records it: the
// package actions one by one, and the same actions grouped by transaction. Both lists are
// newest first and paged. The log is only read.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace larkspur {

// The five counted kinds of action, in the order of a LogGroup's count fields.
struct ActionCounts {
    std::size_t upgraded = 0;
    std::size_t installed = 0;
    std::size_t removed = 0;
    std::size_t downgraded = 0;
    std::size_t reinstalled = 0;
};

// One pass over `entries`: each entry of a counted kind adds one to its count, any other
// action adds to none.
ActionCounts count_actions(std::span<const LogEntry> entries);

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

// The two pages for the log file of the settings' pacman.conf, written as the reply.
Result<> list_history(const Settings& settings, std::uint64_t offset, std::uint64_t limit);
Result<> list_history_groups(const Settings& settings, std::uint64_t offset, std::uint64_t limit);

} // namespace larkspur
