#pragma once

// The .pacnew and .pacsave files pacman left beside configuration files.

#include "alpm/handle.hpp"
#include "protocol/models.hpp"

namespace larkspur {

// Each PATH.pacnew and PATH.pacsave beside a backup file PATH of an installed package, and
// each .pacsave the pacman log records ("saved as") that still exists and is not one of them,
// in path order. `original_modified` compares PATH with its recorded checksum: null when PATH
// is gone, cannot be read, or (a removed package's .pacsave) nothing records it. A log that
// cannot be read adds nothing; a files file of the local database that cannot be read
// (recorded_backups) is the error.
Result<PacnewResponse> list_pacnew_files(const AlpmHandle& handle);

} // namespace larkspur
