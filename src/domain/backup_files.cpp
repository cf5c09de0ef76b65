#include "domain/backup_files.hpp"

#include "core/digest.hpp"
#include "core/file_io.hpp"

#include <cerrno>

namespace larkspur {

BackupCheck check_backup_file(const std::string& root, const alpm_backup_t& backup)
{
    BackupCheck check{.path = root + backup.name};
    // Read as every file is, so that a FIFO or a device there is refused instead of read.
    const auto contents = read_file(check.path, k_max_backup_file_bytes);
    if (!contents) {
        check.error_number = contents.error();
        check.state = contents.error() == ENOENT ? BackupState::missing : BackupState::unreadable;
        return check;
    }
    // The checksum libalpm itself records and pacman compares: MD5 in every libalpm in use.
    check.state = backup.hash != nullptr && md5_hex(*contents) == backup.hash
                      ? BackupState::unmodified
                      : BackupState::modified;
    return check;
}

} // namespace larkspur
