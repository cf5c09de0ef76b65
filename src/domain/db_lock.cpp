#include "domain/db_lock.hpp"

#include "alpm/interrupt.hpp"

#include "core/file_io.hpp"
#include "core/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

namespace larkspur {

namespace {

std::optional<pid_t> pid_of(std::string_view name)
{
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

std::string command_of(pid_t pid)
{
    auto text = read_file("/proc/" + std::to_string(pid) + "/comm", 4096);
    return text ? std::string(trim(*text)) : std::string("?");
}

enum class Inspected { yes, gone, denied };

// Whether process `pid` has the file (device, inode) open; how far it could be inspected.
Inspected holds_file(pid_t pid, const struct stat& lock, bool& holds)
{
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    auto dir = DirectoryStream::open(fd_dir);
    if (!dir)
        return dir.error() == ENOENT || dir.error() == ESRCH ? Inspected::gone : Inspected::denied;
    holds = false;
    char target[4096];
    while (const dirent* entry = dir->next()) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string link = fd_dir + "/" + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        if (length < 0 && (errno == EACCES || errno == EPERM))
            return Inspected::denied;
        // Only the descriptors of a file called db.lck are looked at more closely; the
        // device and inode tell this lock from another database's or an older one.
        if (length <= 0 ||
            std::string_view(target, static_cast<std::size_t>(length)).find("db.lck") ==
                std::string_view::npos)
            continue;
        struct stat status {};
        if (::stat(link.c_str(), &status) == 0 && status.st_dev == lock.st_dev &&
            status.st_ino == lock.st_ino) {
            holds = true;
            return Inspected::yes;
        }
    }
    return Inspected::yes;
}

// Whether the kernel would give this process a write lease on the file `path_fd` (an O_PATH
// descriptor of a regular file) stands for: only when no other descriptor has it open for writing
// (or, where the kernel counts readers, open at all). A lease needs a file opened for reading:
// that one is opened for the moment of the question (root, or the file's owner where the mode
// lets them) and given back at once.
bool only_opener(int path_fd)
{
    const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
    const FileDescriptor fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.is_open() || regular_file_check(fd.get()) != 0 ||
        ::fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0)
        return false;
    ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    return true;
}

// The processes that have the file open, this process aside; the lease is asked for only when
// some of them could not be inspected.
Result<LockState> inspect(const std::filesystem::path& lock_file, int path_fd,
                          const struct stat& lock)
{
    LockState state{.file = lock_file, .exists = true};
    auto proc = DirectoryStream::open("/proc");
    if (!proc)
        return std::unexpected(errno_error("reading /proc", proc.error()));
    const pid_t self = ::getpid();
    while (const dirent* entry = proc->next()) {
        const auto pid = pid_of(entry->d_name);
        if (!pid || *pid == self)
            continue;
        bool holds = false;
        switch (holds_file(*pid, lock, holds)) {
        case Inspected::yes:
            if (holds)
                state.holders.push_back({.pid = *pid, .command = command_of(*pid)});
            break;
        case Inspected::denied: ++state.uninspected; break;
        case Inspected::gone: break;
        }
    }
    state.no_writer = state.holders.empty() && state.uninspected > 0 && only_opener(path_fd);
    return state;
}

struct OpenLock {
    FileDescriptor fd; // O_PATH: holds on to the very file without opening it for reading
    struct stat status {};
};

// The lock file, held, or nothing when it does not exist. It is not opened for reading or
// writing (libalpm creates it with mode 0, and a FIFO or a device there must neither block nor
// answer): an O_PATH descriptor keeps the file that is examined, not through a symbolic link.
// Anything but a regular file is an error naming it.
Result<std::optional<OpenLock>> open_lock(const std::filesystem::path& lock_file)
{
    OpenLock lock{.fd = FileDescriptor(::open(lock_file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC))};
    if (!lock.fd.is_open()) {
        if (errno == ENOENT)
            return std::optional<OpenLock>();
        return std::unexpected(errno_error("opening " + lock_file.string(), errno));
    }
    if (::fstat(lock.fd.get(), &lock.status) != 0)
        return std::unexpected(errno_error("examining " + lock_file.string(), errno));
    // With O_NOFOLLOW an O_PATH open takes the link itself; an ordinary open refuses it so.
    if (S_ISLNK(lock.status.st_mode))
        return std::unexpected(errno_error("opening " + lock_file.string(), ELOOP));
    if (!S_ISREG(lock.status.st_mode))
        return std::unexpected(
            errno_error("examining " + lock_file.string(),
                        S_ISDIR(lock.status.st_mode) ? EISDIR : k_not_regular_file));
    return std::optional<OpenLock>(std::move(lock));
}

} // namespace

std::filesystem::path lock_file_of(const std::string& db_path)
{
    return (std::filesystem::path(db_path) / "db.lck").lexically_normal();
}

Result<LockState> inspect_lock(const std::filesystem::path& lock_file)
{
    auto lock = open_lock(lock_file);
    if (!lock)
        return std::unexpected(std::move(lock.error()));
    if (!*lock)
        return LockState{.file = lock_file};
    return inspect(lock_file, (*lock)->fd.get(), (*lock)->status);
}

std::string holder_text(const LockHolder& holder)
{
    return "PID " + std::to_string(holder.pid) + " (" + holder.command + ")";
}

Result<Unlocked> remove_stale_lock(const std::filesystem::path& lock_file)
{
    // Held open while the processes are inspected, so that the file that is removed is the one
    // that was examined: a lock another run took meanwhile is a new file.
    auto lock = open_lock(lock_file);
    if (!lock)
        return std::unexpected(std::move(lock.error()));
    if (!*lock)
        return Unlocked::no_lock;
    auto state = inspect(lock_file, (*lock)->fd.get(), (*lock)->status);
    if (!state)
        return std::unexpected(std::move(state.error()));
    if (!state->holders.empty())
        return fail("the database lock is held by " + holder_text(state->holders.front()));
    if (!state->stale())
        return fail("cannot tell whether the database lock " + lock_file.string() +
                    " is stale: the open files of " +
                    count_of(state->uninspected, "process", "processes") +
                    " could not be read; nothing was removed");
    struct stat now {};
    if (::lstat(lock_file.c_str(), &now) != 0 || now.st_dev != (*lock)->status.st_dev ||
        now.st_ino != (*lock)->status.st_ino)
        return fail("the database lock " + lock_file.string() +
                    " changed while it was examined; nothing was removed");
    // Interrupted (a signal, a cancel line) before the change: nothing is removed.
    if (auto interrupted = SignalGuard::check(); !interrupted)
        return std::unexpected(std::move(interrupted.error()));
    if (::unlink(lock_file.c_str()) != 0)
        return std::unexpected(errno_error("removing " + lock_file.string(), errno));
    return Unlocked::removed;
}

} // namespace larkspur
