#pragma once

// The backup (configuration) files of an installed package against the checksums the local
// database records for them, as `pacman -Qii` reports them.

#include <alpm.h>

#include <string>

namespace larkspur {

enum class BackupState { unmodified, modified, missing, unreadable };

struct BackupCheck {
    std::string path; // the root joined with the recorded name
    BackupState state = BackupState::unmodified;
    int error_number = 0; // why an unreadable file could not be read
};

// What pacman -Qii says of `backup` under `root` (which ends in '/'): the MD5 of the file
// compared with the recorded one ("[modified]", "[unmodified]"), or "[missing]" for a file that
// is gone; any other reason the file cannot be read is `unreadable`.
BackupCheck check_backup_file(const std::string& root, const alpm_backup_t& backup);

} // namespace larkspur
