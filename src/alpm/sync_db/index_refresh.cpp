#include "alpm/sync_db/index.hpp"

// The reads that fall back to the database file when its index cannot be used, and the writing
// of the index they queue: apart from the index's own reading, which needs no decompressor.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

namespace larkspur {

namespace {

constexpr const char* k_writers_lock = ".writers";

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::mutex g_pending_mutex;
std::vector<SyncIndexTarget> g_pending;

// At the end of the process, once the answer is out: the writing goes to a child of its own, so
// that the request that found the index stale costs no more than one without an index.
void write_pending_detached()
{
    std::filesystem::path directory;
    {
        const std::scoped_lock lock(g_pending_mutex);
        if (g_pending.empty())
            return;
        directory = g_pending.front().index_file.parent_path();
    }
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    // Held, shared, by the writer until it is done: whoever must know that every writer has
    // finished takes it exclusively (writers_done).
    const FdCloser writers{::open((directory / k_writers_lock).c_str(),
                                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)};
    if (writers.fd >= 0)
        ::flock(writers.fd, LOCK_SH);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2 && null >= 0; ++fd)
            ::dup2(null, fd);
        write_pending_sync_indexes();
        ::_exit(0);
    }
    if (child < 0)
        write_pending_sync_indexes();
}

// The index of `target` is to be written at the end of the process (write_pending_detached).
// The writer reads the database again: keeping every desc of it here, for the index, would
// cost the request that found the index missing more than the index saves the next one.
void queue_index_write(const SyncIndexTarget& target)
{
    const std::scoped_lock lock(g_pending_mutex);
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(write_pending_detached); });
    if (std::ranges::find(g_pending, target.index_file, &SyncIndexTarget::index_file) ==
        g_pending.end())
        g_pending.push_back(target);
}

} // namespace

void write_pending_sync_indexes()
{
    std::vector<SyncIndexTarget> pending;
    {
        const std::scoped_lock lock(g_pending_mutex);
        pending.swap(g_pending);
    }
    for (const SyncIndexTarget& target : pending) {
        std::vector<std::string> names;
        const auto packages = read_sync_db_packages(
            target.database_file, [](std::string_view) { return true; }, &names);
        // A database that changed since libalpm validated it would get an index of what it is
        // now, under what libalpm saw.
        if (!packages || identity_of(target.database_file) != target.sources.database)
            continue;
        (void)write_index_file(target.index_file,
                               encode_sync_index(target.sources, *packages, names));
    }
}

void writers_done(const std::filesystem::path& directory)
{
    const FdCloser writers{
        ::open((directory / k_writers_lock).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (writers.fd >= 0)
        ::flock(writers.fd, LOCK_EX);
}

Result<SyncDbPackages> read_sync_db_indexed(const SyncIndexTarget& target,
                                            const std::function<bool(std::string_view)>& keep_desc)
{
    if (target.index_file.empty() || !target.sources.validated)
        return read_sync_db_packages(target.database_file, keep_desc);
    if (auto indexed = read_sync_index(target.index_file, target.sources, keep_desc))
        return std::move(indexed->packages);
    auto packages = read_sync_db_packages(target.database_file, keep_desc);
    if (packages)
        queue_index_write(target);
    return packages;
}

Result<std::vector<std::string>> read_sync_db_names_indexed(const SyncIndexTarget& target)
{
    if (target.index_file.empty() || !target.sources.validated)
        return read_sync_db_names(target.database_file);
    if (auto indexed = read_sync_index(target.index_file, target.sources, {}))
        return std::vector<std::string>(indexed->names.begin(), indexed->names.end());
    auto names = read_sync_db_names(target.database_file);
    if (names)
        queue_index_write(target);
    return names;
}

} // namespace larkspur
