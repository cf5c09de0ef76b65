#pragma once

// A private database directory, for downloading fresh sync databases without touching the
// system's: the system's local database is reached through a symbolic link, the sync databases
// start as copies of the system's (so that only what changed since is downloaded), and the
// whole directory goes away on every path, fatal signals included.

#include "config/pacman_conf.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkspur {

// The user the downloads run as, who needs to write into the directory.
struct DirOwner {
    uid_t uid;
    gid_t gid;
};

class PrivateDbDir {
public:
    // Creates `$TMPDIR/larkspur-fresh-XXXXXX` (or under /tmp), mode 0700, with `local` linked to
    // `<system_db_path>/local` and `sync/` holding copies of `<system_db_path>/sync/<file>` for
    // each of `sync_files` that exists (times kept). With `owner`, the directory and `sync/` are
    // handed to that user. From the moment the directory exists until the destructor has
    // removed it, SIGINT, SIGTERM and SIGHUP remove it before they end the process. Only one
    // may exist at a time. Errors name the step and the path.
    static Result<std::unique_ptr<PrivateDbDir>>
    create(const std::filesystem::path& system_db_path, const std::vector<std::string>& sync_files,
           std::optional<DirOwner> owner = std::nullopt);

    // create() for the sync databases of `config`'s repositories (NAME.db and NAME.db.sig) in
    // its DBPath, handed to its download user where libalpm downloads as that user.
    static Result<std::unique_ptr<PrivateDbDir>> for_config(const PacmanConfig& config);

    PrivateDbDir(const PrivateDbDir&) = delete;
    PrivateDbDir& operator=(const PrivateDbDir&) = delete;
    // Removes the directory and everything in it, then gives the three signals back the
    // handling they had before; one that arrived meanwhile is delivered then.
    ~PrivateDbDir();

    const std::filesystem::path& path() const { return m_path; }
    // The path as libalpm wants a database path: with a trailing '/'.
    std::string db_path() const { return with_trailing_slash(m_path.string()); }

private:
    explicit PrivateDbDir(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// The owner for the downloads of libalpm's download sandbox: the DownloadUser of pacman.conf
// when this process runs as root and libalpm has a sandbox, none otherwise (or when no such
// user exists, which libalpm then reports).
std::optional<DirOwner> download_owner(const std::optional<std::string>& download_user);

} // namespace larkspur
