#pragma once

// What a package details page asks about an installed package: its files (package-files), who
// owns a path (file-owner), what needs it (required-by), its install reason (set-reason and its
// preflight) and whether its files are as installed (check-files).

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <alpm.h>

#include <cstdint>
#include <optional>
#include <string>

namespace larkspur {

// The files of the installed package `name` as its local database entry lists them, each with
// what lstat finds there now. Reads the entry directly, not the whole local database.
Result<PackageFilesResponse> package_file_listing(const Settings& settings,
                                                  const std::string& name);

// name (required text).
Result<> run_package_files(const Operands& operands);

// The installed packages whose files list holds `path` as pacman -Qo resolves it (the
// directory resolved, the last part kept; a directory gets its '/'). For a file, the first
// owner in name order, as pacman stops there; for a directory, all of them. A path outside
// the root has no owner.
Result<FileOwnerResponse> file_owners(const Settings& settings, const std::string& path);

// path (required text: absolute, UTF-8).
Result<> run_file_owner(const Operands& operands);

Result<RequiredByResponse> required_by_listing(const Settings& settings, const std::string& name,
                                               std::uint64_t max_depth);

// name (required text), max_depth (count, default 1).
Result<> run_required_by(const Operands& operands);

// "explicit" or "dependency"; nothing for another word.
std::optional<alpm_pkgreason_t> parse_reason(std::string_view word);

// Sets the install reason under the database lock, as pacman -D does; the closing message is
// pacman's line for the change.
Result<std::string> set_install_reason(const Settings& settings, const std::string& name,
                                       alpm_pkgreason_t reason);

// name (required text), reason (required text, a usage error unless "explicit" or
// "dependency").
Result<> run_set_reason(const Operands& operands);

// The reasons before and after, and the packages the orphan test would select after the change
// but not now. Takes no lock.
Result<ReasonPreflightResponse> reason_preflight(const Settings& settings, const std::string& name,
                                                 alpm_pkgreason_t reason);

// The same operands as set-reason.
Result<> run_preflight_set_reason(const Operands& operands);

// The file check of every installed package, or of `name` only.
Result<FileCheckResponse> file_check(const Settings& settings,
                                     const std::optional<std::string>& name);

// name (optional text).
Result<> run_check_files(const Operands& operands);

} // namespace larkspur
