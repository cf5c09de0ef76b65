#pragma once

// The backup (configuration) files of an installed package against the checksums the local
// database records for them, as `pacman -Qii` reports them.

#include "core/error.hpp"
#include "records/local_files.hpp"

#include <alpm.h>

#include <cstddef>
#include <string>
#include <vector>

namespace larkspur {

// A backup file is a configuration file: one larger than this is not read (`unreadable`, EFBIG).
inline constexpr std::size_t k_max_backup_file_bytes = std::size_t{64} << 20;

enum class BackupState { unmodified, modified, missing, unreadable };

struct BackupCheck {
    std::string path; // the root joined with the recorded name
    BackupState state = BackupState::unmodified;
    std::string reason; // why an unreadable file could not be compared
};

// The backup files the local database records for the installed `package` of `handle`'s local
// database: its entry's files file (%BACKUP%), read directly as every file is rather than by
// libalpm, so that a FIFO or a device there is an error naming it instead of a read that blocks.
Result<std::vector<BackupEntry>> recorded_backups(alpm_handle_t* handle, alpm_pkg_t* package);

// What pacman -Qii says of `backup` under `root` (which ends in '/'): the MD5 of the file
// compared with the recorded one ("[modified]", "[unmodified]"), or "[missing]" for a file that
// is gone; any other reason the file cannot be read (not a regular file, too large) is
// `unreadable`.
BackupCheck check_backup_file(const std::string& root, const BackupEntry& backup);

} // namespace larkspur
