#pragma once

// Replacing a whole file so that a crash, a full disk or a signal leaves either the old file or
// the new one, never a mix.

#include "core/error.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/stat.h>

namespace larkspur {

// Writes `bytes` to a temporary file beside `path` (".NAME.XXXXXX", or `temporary_stem` and six
// letters and digits when given: for a directory whose leftover temporaries are known by name),
// gives it the mode and owner of `like` (0644 and the running user when there is none), flushes
// it, renames it over `path` and flushes the directory. On failure the temporary file is removed
// and `path` is as it was; the error names the step and the system's reason.
Result<> replace_file(const std::filesystem::path& path, std::string_view bytes,
                      const std::optional<struct stat>& like, std::string_view temporary_stem = {});

} // namespace larkspur
