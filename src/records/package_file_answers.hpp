#pragma once

// The answers of package-files and file-owner, for the full program and the front alike: both
// read the local database's directory and files lists directly (records/local_files), as they
// are when the question comes, so the same configuration gives the same bytes whichever asks.

#include "config/pacman_conf.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <string>

namespace larkspur {

// package-files' operand: name (required text, a package name).
Result<std::string> package_files_operand(const Operands& operands);

// The files of the installed package `name` as its local database entry lists them, each with
// what lstat finds there now. Reads the entry directly, not the whole local database.
Result<PackageFilesResponse> package_files_answer(const PacmanConfig& config,
                                                  const std::string& name);

// file-owner's operand: path (required text: absolute, UTF-8; else a usage error).
Result<std::string> file_owner_operand(const Operands& operands);

// The installed packages whose files list holds `path` as pacman -Qo resolves it (the
// directory resolved, the last part kept; a directory gets its '/'). For a file, the first
// owner in name order, as pacman stops there; for a directory, all of them. A path outside
// the root has no owner.
Result<FileOwnerResponse> file_owner_answer(const PacmanConfig& config, const std::string& path);

} // namespace larkspur
