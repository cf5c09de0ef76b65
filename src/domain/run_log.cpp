#include "domain/run_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace larkspur {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> system_failure(const std::string& what, int error_number)
{
    return fail(what + ": " + std::strerror(error_number));
}

class File {
public:
    explicit File(int fd) : m_fd(fd) {}
    ~File()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Creates the missing directories above `file`, each with mode 0755.
Result<> make_parent_directories(const fs::path& file)
{
    std::vector<fs::path> missing;
    for (fs::path dir = file.parent_path(); !dir.empty() && dir != dir.root_path();
         dir = dir.parent_path()) {
        struct stat info {};
        if (::stat(dir.c_str(), &info) == 0)
            break;
        missing.push_back(dir);
    }
    for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
        // Another run may create it at the same moment.
        if (::mkdir(dir->c_str(), 0755) != 0 && errno != EEXIST)
            return system_failure("creating directory " + dir->string(), errno);
        if (::chmod(dir->c_str(), 0755) != 0)
            return system_failure("setting the mode of " + dir->string(), errno);
    }
    return {};
}

// Opens the log for appending, creating it with mode 0644 when it does not exist. An existing
// log keeps its mode: the administrator may have chosen another.
Result<int> open_log(const fs::path& path)
{
    // Read as well: the last byte tells whether the previous record was finished.
    const int flags = O_RDWR | O_APPEND | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        if (::fchmod(fd, 0644) != 0) {
            const int error_number = errno;
            ::close(fd);
            return system_failure("setting the mode of " + path.string(), error_number);
        }
        return fd;
    }
    if (errno == EEXIST)
        fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return system_failure("opening " + path.string(), errno);
    return fd;
}

Result<> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return system_failure("writing", errno);
        if (written == 0)
            return system_failure("writing", EIO);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

bool ends_unfinished(int fd, off_t size)
{
    char last = '\n';
    return size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

} // namespace

Result<> append_run_record(const fs::path& path, std::string_view line)
{
    if (line.empty())
        return fail("refusing to append an empty run record");
    if (line.find('\n') != std::string_view::npos)
        return fail("refusing to append a run record that spans lines");
    const std::string context = "appending to the scheduled-run log " + path.string();
    if (auto made = make_parent_directories(path); !made)
        return std::unexpected(std::move(made.error()).with_context(context));
    auto opened = open_log(path);
    if (!opened)
        return std::unexpected(std::move(opened.error()).with_context(context));
    const File file(*opened);

    int locked;
    while ((locked = ::flock(file.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0)
        return system_failure(context + ": locking", errno);
    // The lock goes with the descriptor, when `file` closes it.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return system_failure(context + ": reading its size", errno);

    std::string record;
    record.reserve(line.size() + 2);
    if (ends_unfinished(file.get(), info.st_size))
        record.push_back('\n');
    record.append(line).push_back('\n');
    auto written = write_all(file.get(), record);
    if (written && ::fsync(file.get()) != 0)
        written = system_failure("syncing", errno);
    if (!written) {
        // Cut off what part of the record went in, so that the log holds whole lines only.
        (void)::ftruncate(file.get(), info.st_size);
        return std::unexpected(std::move(written.error()).with_context(context));
    }
    return {};
}

} // namespace larkspur
