/*
 * Gathers the .pacnew and .pacsave files that exist on disk from two sources. First it tries both
 * suffixes on each backup entry of the installed packages, which also tells the package and
 * whether the original was modified; then it adds the .pacsave files named in the log that were
 * not found that way. One set of paths spans both passes, so the entry with package details wins,
 * and the result is sorted at the end.
 */
#include "domain/pacnew.hpp"

#include "domain/backup_files.hpp"
#include "domain/pacman_log/upgrades.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <tuple>

namespace larkspur {

namespace {

// lstat does not follow links, so a dangling symlink counts as existing. Any failure counts as
// absent.
bool exists(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Nothing means that it could not be determined, which is kept apart from false.
std::optional<bool> modified_of(const BackupCheck& check)
{
    switch (check.state) {
    case BackupState::modified: return true;
    case BackupState::unmodified: return false;
    case BackupState::missing:
    case BackupState::unreadable: return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

Result<PacnewResponse> list_pacnew_files(const AlpmHandle& handle)
{
    PacnewResponse response;
    const std::string root = alpm_option_get_root(handle.get());
    std::set<std::string, std::less<>> listed;
    for (alpm_list_t* item = alpm_db_get_pkgcache(handle.local_db()); item != nullptr;
         item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        auto backups = recorded_backups(handle.get(), package);
        if (!backups)
            return std::unexpected(std::move(backups.error()));
        for (const BackupEntry& backup : *backups) {
            const std::string original = root + backup.path;
            // The outer optional tells whether the check was made, the inner one what it found. An
            // entry with neither file beside it is never checked, and one with both is checked
            // once.
            std::optional<std::optional<bool>> modified; // looked at once, when needed
            for (const char* kind : {"pacnew", "pacsave"}) {
                const std::string path = original + "." + kind;
                if (!exists(path) || !listed.insert(path).second)
                    continue;
                if (!modified)
                    modified = modified_of(check_backup_file(root, backup));
                response.files.push_back({.path = path,
                                          .kind = kind,
                                          .package = alpm_pkg_get_name(package),
                                          .original_modified = *modified});
            }
        }
    }
    // A log that cannot be read only leaves out what it would add: the files beside the
    // backup entries are found without it.
    const auto saved = pacman_log::saved_pacsave_files(handle.config().log_file);
    // These paths are used as the log wrote them, without `root` in front, and carry no package.
    for (const auto& path : saved ? *saved : std::vector<std::string>())
        if (exists(path) && listed.insert(path).second)
            response.files.push_back({.path = path, .kind = "pacsave"});
    std::ranges::sort(response.files, [](const PacnewFile& a, const PacnewFile& b) {
        return std::tie(a.path, a.kind) < std::tie(b.path, b.kind);
    });
    return response;
}

} // namespace larkspur
