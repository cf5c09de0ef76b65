#pragma once

// The Arch Linux Archive's files of a package (the settings' archive_url), beside what the
// package cache and the local database hold: the versions downgrade can take from it.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <string>

namespace larkspur {

// The package files of `name` in the Archive for pacman.conf's architecture and "any", newest
// first, each marked as signed, cached and installed. Errors: those of the handle, of the cache
// directories and of the Archive's listing.
Result<ArchiveVersionsResponse> archive_versions(const Settings& settings, const std::string& name);

// archive-versions NAME
Result<> run_archive_versions(const Operands& operands);

} // namespace larkspur
