/*
 * Classifies one backup file by testing that it can be read and then comparing its MD5 with the
 * recorded one; both early returns carry an error number.
 */
#include "domain/backup_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace larkspur {

BackupCheck check_backup_file(const std::string& root, const alpm_backup_t& backup)
{
    BackupCheck check{.path = root + backup.name};
    if (::access(check.path.c_str(), R_OK) != 0) {
        check.error_number = errno;
        check.state = errno == ENOENT ? BackupState::missing : BackupState::unreadable;
        return check;
    }
    // The checksum libalpm itself records and pacman compares: MD5 in every libalpm in use.
    const std::unique_ptr<char, decltype(&std::free)> sum(alpm_compute_md5sum(check.path.c_str()),
                                                          &std::free);
    // EIO stands in when errno is 0, so that an unreadable file still has a nonzero error number.
    if (!sum) {
        check.error_number = errno != 0 ? errno : EIO;
        check.state = BackupState::unreadable;
        return check;
    }
    // A backup without a recorded hash counts as modified, and strcmp never sees the null.
    check.state = backup.hash != nullptr && std::strcmp(sum.get(), backup.hash) == 0
                      ? BackupState::unmodified
                      : BackupState::modified;
    return check;
}

} // namespace larkspur
