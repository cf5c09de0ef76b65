#pragma once

// The backup (configuration) files of an installed package against the checksums the local
// database records for them, as `pacman -Qii` reports them.

#include <alpm.h>

#include <cstddef>
#include <string>

namespace larkspur {

enum class BackupState { unmodified, modified, missing, unreadable };

struct BackupCheck {
    std::string path; // the root joined with the recorded name
    BackupState state = BackupState::unmodified;
    int error_number = 0; // why an unreadable file could not be read
};

// A backup file is a configuration file: one larger than this is not read (`unreadable`, EFBIG).
inline constexpr std::size_t k_max_backup_file_bytes = std::size_t{64} << 20;

// What pacman -Qii says of `backup` under `root` (which ends in '/'): the MD5 of the file
// compared with the recorded one ("[modified]", "[unmodified]"), or "[missing]" for a file that
// is gone; any other reason the file cannot be read (not a regular file, too large) is
// `unreadable`.
BackupCheck check_backup_file(const std::string& root, const alpm_backup_t& backup);

} // namespace larkspur
