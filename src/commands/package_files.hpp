#pragma once

// What a package details page asks about an installed package: its files (package-files), who
// owns a path (file-owner), what needs it (required-by), its install reason (set-reason and its
// preflight) and whether its files are as installed (check-files).

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"
#include "records/required_by_answers.hpp"

#include <optional>
#include <string>

namespace larkspur {

// package-files: the answer of records/package_file_answers on the system's configuration.
Result<PackageFilesResponse> package_file_listing(const Settings& settings,
                                                  const std::string& name);

// name (required text).
Result<> run_package_files(const Operands& operands);

// file-owner: the answer of records/package_file_answers on the system's configuration.
Result<FileOwnerResponse> file_owners(const Settings& settings, const std::string& path);

// path (required text: absolute, UTF-8).
Result<> run_file_owner(const Operands& operands);

// required-by over the installed packages' records, from the local index where it is valid,
// else from libalpm's reading (which then writes the index).
Result<RequiredByResponse> required_by_listing(const Settings& settings,
                                               const RequiredByQuery& query);

// name (required text), max_depth (count, default 1).
Result<> run_required_by(const Operands& operands);

// Sets the install reason under the database lock, as pacman -D does; the closing message is
// pacman's line for the change.
Result<std::string> set_install_reason(const Settings& settings, const ReasonChange& change);

// name (required text), reason (required text, a usage error unless "explicit" or
// "dependency").
Result<> run_set_reason(const Operands& operands);

// The reasons before and after, and the packages the orphan test would select after the change
// but not now, over the records required_by_listing reads. Takes no lock.
Result<ReasonPreflightResponse> reason_preflight(const Settings& settings,
                                                 const ReasonChange& change);

// The same operands as set-reason.
Result<> run_preflight_set_reason(const Operands& operands);

// The file check of every installed package, or of `name` only.
Result<FileCheckResponse> file_check(const Settings& settings,
                                     const std::optional<std::string>& name);

// name (optional text).
Result<> run_check_files(const Operands& operands);

} // namespace larkspur
