#pragma once

// What the aftercare commands look up in the pacman log: when the last full system upgrade
// started, and which configuration files a removal saved as .pacsave. The file is only read.

#include "core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur::pacman_log {

// Seconds since 1970 of a log timestamp: "2024-01-31T10:20:30+0100" (pacman 5.1 and later) or
// "2012-05-01 10:20" (before: local time). Nothing for any other text or an impossible date.
std::optional<std::int64_t> log_time(std::string_view timestamp);

struct LogMoment {
    std::string timestamp; // as the log writes it
    std::optional<std::int64_t> time;
};

// The newest "starting full system upgrade" line of the log at `log_file`, read from the end
// back; nothing when there is none or the file does not exist. Errors: the file cannot be read
// (under log_context).
Result<std::optional<LogMoment>> last_full_upgrade(const std::filesystem::path& log_file);

// The files the log says a removal saved ("warning: FILE saved as FILE.pacsave"), each once, in
// the order of their first mention. A missing file has none. Errors as last_full_upgrade.
Result<std::vector<std::string>> saved_pacsave_files(const std::filesystem::path& log_file);

} // namespace larkspur::pacman_log
