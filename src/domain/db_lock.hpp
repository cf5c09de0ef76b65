#pragma once

// pacman's database lock (DBPath/db.lck) and the processes that hold it. libalpm creates the
// file when it takes the lock and keeps it open until it lets go, so a lock file that no
// process has open is stale: left behind by a run that was killed.

#include "core/error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace larkspur {

struct LockHolder {
    pid_t pid = 0;
    std::string command; // /proc/PID/comm
};

struct LockState {
    std::filesystem::path file;
    bool exists = false;
    std::vector<LockHolder> holders; // the processes that have this very file open
    // Processes whose descriptors could not be read (another user's, without root): one of
    // them may hold the lock...
    std::size_t uninspected = 0;
    // ...unless the kernel says that no process has the file open for writing, as libalpm
    // holds it: it grants this process a write lease (root, or the file's owner, only).
    bool no_writer = false;

    // No process holds it: every one was inspected, or none can be writing to it.
    bool stale() const { return exists && holders.empty() && (uninspected == 0 || no_writer); }
};

// The lock file of the database directory `db_path`.
std::filesystem::path lock_file_of(const std::string& db_path);

// Whether `lock_file` exists and which processes have it open, from every /proc/PID/fd but
// this process's own. The file is examined without being opened for reading (a FIFO or a device
// there cannot block). Errors: /proc cannot be read, or the lock file exists but cannot be
// examined or is not a regular file ("examining FILE: not a regular file").
Result<LockState> inspect_lock(const std::filesystem::path& lock_file);

// "PID 1234 (pacman)"
std::string holder_text(const LockHolder& holder);

enum class Unlocked { removed, no_lock };

// Removes `lock_file` only when it is stale (LockState::stale). Errors: "the database lock is held
// by PID N (COMMAND)", a lock whose holders cannot all be seen, the removal failing.
Result<Unlocked> remove_stale_lock(const std::filesystem::path& lock_file);

} // namespace larkspur
