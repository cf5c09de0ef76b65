#include "domain/backup_files.hpp"

#include "core/digest.hpp"
#include "core/file_io.hpp"

#include <cerrno>

namespace larkspur {

Result<std::vector<BackupEntry>> recorded_backups(alpm_handle_t* handle, alpm_pkg_t* package)
{
    const std::string entry_dir = std::string(alpm_option_get_dbpath(handle)) + "local/" +
                                  alpm_pkg_get_name(package) + "-" + alpm_pkg_get_version(package);
    auto list = read_file_list(entry_dir);
    if (!list)
        return std::unexpected(std::move(list.error()));
    return std::move(list->backup);
}

BackupCheck check_backup_file(const std::string& root, const BackupEntry& backup)
{
    BackupCheck check{.path = root + backup.path};
    // Read as every file is, so that a FIFO or a device there is refused instead of read.
    const auto contents = read_file(check.path, k_max_backup_file_bytes);
    if (!contents) {
        check.reason = error_text(contents.error());
        check.state = contents.error() == ENOENT ? BackupState::missing : BackupState::unreadable;
        return check;
    }
    // The checksum libalpm itself records and pacman compares: MD5 in every libalpm in use.
    const auto digest = md5_text(*contents);
    if (!digest) {
        check.reason = digest.error().message;
        check.state = BackupState::unreadable;
        return check;
    }
    check.state = !backup.hash.empty() && *digest == backup.hash ? BackupState::unmodified
                                                                 : BackupState::modified;
    return check;
}

} // namespace larkspur
