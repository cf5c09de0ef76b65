#include "alpm/private_db_dir.hpp"

#include "alpm/compat.hpp"
#include "config/pacman_conf.hpp"
#include "core/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>

namespace larkspur {

namespace fs = std::filesystem;

namespace {

constexpr int k_cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int k_signal_count = std::size(k_cleanup_signals);
// The directory holds sync/download-XXXXXX/FILE at the deepest; anything far below that was
// not made by libalpm, and a bound keeps the stack of the signal handler small.
constexpr int k_max_depth = 8;

// What the signal handler needs, set while the signals are blocked and read only by it.
struct Cleanup {
    volatile std::sig_atomic_t armed = 0;
    pid_t owner = 0;
    int parent_fd = -1;
    char name[NAME_MAX + 1] = {};
    bool installed[k_signal_count] = {};
    struct sigaction previous[k_signal_count] = {};
};
Cleanup cleanup;

// Removes `name` in the directory `dir_fd`, and everything below it when it is a directory,
// without following symbolic links. System calls only, no allocation: the signal handler runs
// it.
void remove_tree_at(int dir_fd, const char* name, int depth)
{
    if (::unlinkat(dir_fd, name, 0) == 0 || errno != EISDIR || depth > k_max_depth)
        return;
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    // Removing entries while reading a directory may make the reading skip some; read again
    // from the start until a pass finds nothing left to remove.
    for (bool removed_any = true; removed_any;) {
        removed_any = false;
        if (::lseek(fd, 0, SEEK_SET) != 0)
            break;
        alignas(struct dirent64) char buffer[2048];
        ssize_t size;
        while ((size = ::getdents64(fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t offset = 0; offset < size;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
                offset += entry->d_reclen;
                const char* entry_name = entry->d_name;
                if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0)
                    continue;
                remove_tree_at(fd, entry_name, depth + 1);
                removed_any = true;
            }
        }
        if (size < 0)
            break;
    }
    ::close(fd);
    ::unlinkat(dir_fd, name, AT_REMOVEDIR);
}

int signal_index(int signal)
{
    for (int i = 0; i < k_signal_count; ++i)
        if (k_cleanup_signals[i] == signal)
            return i;
    return -1;
}

extern "C" void remove_on_signal(int signal, siginfo_t* info, void* context)
{
    const int saved_errno = errno;
    // A child forked meanwhile (libalpm's download and scriptlet children) inherits the
    // handler but not the directory.
    if (cleanup.armed != 0 && ::getpid() == cleanup.owner) {
        cleanup.armed = 0;
        remove_tree_at(cleanup.parent_fd, cleanup.name, 0);
    }
    const int index = signal_index(signal);
    const struct sigaction previous = cleanup.previous[index];
    errno = saved_errno;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
               previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
    } else {
        // Ends the process as the signal would have: the signal stays blocked until this
        // handler returns, and is then delivered with the default action.
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        ::sigaction(signal, &default_action, nullptr);
        ::raise(signal);
    }
}

// Blocks the three signals for as long as it lives.
class SignalBlock {
public:
    SignalBlock()
    {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal : k_cleanup_signals)
            sigaddset(&set, signal);
        ::pthread_sigmask(SIG_BLOCK, &set, &m_previous);
    }
    ~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t m_previous;
};

// Takes over the three signals for `name` in `parent_fd`. A signal that is ignored stays
// ignored: whoever started us asked for that. Called with the signals blocked.
void arm(int parent_fd, const std::string& name)
{
    cleanup.owner = ::getpid();
    cleanup.parent_fd = parent_fd;
    std::memcpy(cleanup.name, name.c_str(), name.size() + 1);
    struct sigaction action {};
    action.sa_sigaction = remove_on_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : k_cleanup_signals)
        sigaddset(&action.sa_mask, signal);
    for (int i = 0; i < k_signal_count; ++i) {
        ::sigaction(k_cleanup_signals[i], nullptr, &cleanup.previous[i]);
        cleanup.installed[i] = cleanup.previous[i].sa_handler != SIG_IGN;
        if (cleanup.installed[i])
            ::sigaction(k_cleanup_signals[i], &action, nullptr);
    }
    cleanup.armed = 1;
}

// Called with the signals blocked.
void disarm()
{
    cleanup.armed = 0;
    for (int i = 0; i < k_signal_count; ++i)
        if (std::exchange(cleanup.installed[i], false))
            ::sigaction(k_cleanup_signals[i], &cleanup.previous[i], nullptr);
    ::close(std::exchange(cleanup.parent_fd, -1));
    cleanup.name[0] = '\0';
}

Result<> fill(const fs::path& dir, const fs::path& system_db_path,
              const std::vector<std::string>& sync_files, const std::optional<DirOwner>& owner)
{
    const fs::path sync_dir = sync_database_dir(dir.native());
    if (::mkdir(sync_dir.c_str(), 0700) != 0)
        return std::unexpected(errno_error("creating " + sync_dir.string(), errno));
    std::error_code error;
    // The link is read from inside the private directory: it has to be absolute.
    const fs::path local = fs::absolute(system_db_path, error) / "local";
    if (error)
        return std::unexpected(errno_error("resolving " + system_db_path.string(), error.value()));
    if (::symlink(local.c_str(), (dir / "local").c_str()) != 0)
        return std::unexpected(
            errno_error("linking " + (dir / "local").string() + " to " + local.string(), errno));
    for (const auto& file : sync_files) {
        const fs::path source = fs::path(sync_database_dir(system_db_path.native())) / file;
        if (!fs::is_regular_file(source, error))
            continue;
        const fs::path target = sync_dir / file;
        // With the system's time on the copy, the download asks the server for the file only
        // if it changed since. A copy that fails only costs a full download; half a copy with
        // a new time would pass for up to date, so it goes.
        fs::copy_file(source, target, error);
        if (!error) {
            const auto time = fs::last_write_time(source, error);
            if (!error)
                fs::last_write_time(target, time, error);
        }
        if (error)
            fs::remove(target, error);
    }
    if (owner) {
        for (const fs::path& path : {dir, sync_dir})
            if (::chown(path.c_str(), owner->uid, owner->gid) != 0)
                return std::unexpected(
                    errno_error("handing " + path.string() + " to the download user", errno));
    }
    return {};
}

} // namespace

Result<std::unique_ptr<PrivateDbDir>>
PrivateDbDir::create(const fs::path& system_db_path, const std::vector<std::string>& sync_files,
                     std::optional<DirOwner> owner)
{
    if (cleanup.armed != 0)
        return fail("a private database directory exists already");
    const char* tmpdir = std::getenv("TMPDIR");
    std::error_code error;
    // libalpm is given the path: relative, it would depend on the working directory.
    const fs::path parent =
        fs::absolute(tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : "/tmp", error);
    if (error)
        return std::unexpected(errno_error("resolving the temporary directory", error.value()));

    const SignalBlock block;
    FileDescriptor parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.is_open())
        return std::unexpected(
            errno_error("opening the temporary directory " + parent.string(), errno));
    std::string pattern = (parent / "larkspur-fresh-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(
            errno_error("creating a private database directory in " + parent.string(), errno));
    std::unique_ptr<PrivateDbDir> dir(new PrivateDbDir(pattern));
    arm(parent_fd.release(), dir->m_path.filename().string());
    // A failure from here on unwinds through the destructor, which removes the directory.
    if (auto filled = fill(dir->m_path, system_db_path, sync_files, owner); !filled)
        return std::unexpected(
            std::move(filled.error())
                .with_context("preparing the private database directory " + dir->m_path.string()));
    return dir;
}

Result<std::unique_ptr<PrivateDbDir>> PrivateDbDir::for_config(const PacmanConfig& config)
{
    std::vector<std::string> sync_files;
    for (const auto& repo : config.repos) {
        sync_files.push_back(repo.name + ".db");
        sync_files.push_back(repo.name + ".db.sig");
    }
    return create(config.db_path, sync_files, download_owner(config.download_user));
}

PrivateDbDir::~PrivateDbDir()
{
    const SignalBlock block;
    cleanup.armed = 0;
    remove_tree_at(cleanup.parent_fd, cleanup.name, 0);
    disarm();
}

std::optional<DirOwner> download_owner(const std::optional<std::string>& download_user)
{
    if (!alpm_compat::k_has_sandbox_user || !download_user || ::geteuid() != 0)
        return std::nullopt;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwnam_r(download_user->c_str(), &entry, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    return DirOwner{found->pw_uid, found->pw_gid};
}

} // namespace larkspur
