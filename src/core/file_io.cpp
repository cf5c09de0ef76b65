/*
 * Owns file descriptors and directory streams, writes whole texts to a descriptor and reads files
 * up to a size bound. The opening and reading functions hand errors back as plain numbers, which
 * errno_error can turn into an Error with a message. Opening by name goes through
 * open_for_reading_at, which accepts regular files only. The bytes then pass through one read
 * loop, which fills either a fresh string or a buffer that the caller keeps between files.
 */
#include "core/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace larkspur {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    // Without this check, assigning an object to itself would close its descriptor and leave it
    // holding -1.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

FileDescriptor::~FileDescriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int FileDescriptor::release()
{
    // The caller now has to close the descriptor; the destructor sees -1 and does nothing.
    return std::exchange(m_fd, -1);
}

bool FileDescriptor::close()
{
    // The number is given up before closing, so the destructor cannot close it a second time, even
    // after a failure. Closing an object that holds nothing counts as success.
    const int fd = std::exchange(m_fd, -1);
    return fd < 0 || ::close(fd) == 0;
}

std::expected<DirectoryStream, int> DirectoryStream::open(const std::filesystem::path& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return std::unexpected(errno);
    return DirectoryStream(dir);
}

DirectoryStream::DirectoryStream(DirectoryStream&& other) noexcept
    : m_dir(std::exchange(other.m_dir, nullptr))
{
}

DirectoryStream& DirectoryStream::operator=(DirectoryStream&& other) noexcept
{
    if (this != &other) {
        if (m_dir != nullptr)
            ::closedir(m_dir);
        m_dir = std::exchange(other.m_dir, nullptr);
    }
    return *this;
}

DirectoryStream::~DirectoryStream()
{
    if (m_dir != nullptr)
        ::closedir(m_dir);
}

const dirent* DirectoryStream::next()
{
    // The entry belongs to the stream and may be overwritten by the next call, so a caller copies
    // what it wants to keep.
    while (const dirent* entry = ::readdir(m_dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            return entry;
    }
    return nullptr;
}

int DirectoryStream::fd() const
{
    return ::dirfd(m_dir);
}

bool DirectoryStream::is_directory(const dirent& entry) const
{
    // Some file systems do not fill in d_type; only then is a stat needed, made relative to the
    // open directory so that no full path has to be built.
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat info {};
    return ::fstatat(fd(), entry.d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
}

std::string error_text(int error_number)
{
    // This code travels in the same int as errno values but is not one of them, so it must be
    // caught before strerror.
    if (error_number == k_not_regular_file)
        return "not a regular file";
    return std::strerror(error_number);
}

Error errno_error(std::string_view what, int error_number)
{
    std::string message(what);
    message.append(": ").append(error_text(error_number));
    return Error::failure(std::move(message));
}

Result<> write_all(int fd, std::string_view bytes, std::string_view what)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        // Interrupted before any byte was written, so the same bytes are tried again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return std::unexpected(errno_error(what, errno));
        // No progress and no errno: reported as EIO, since trying again could loop forever.
        if (written == 0)
            return std::unexpected(errno_error(what, EIO));
        // A write may take only part of the bytes; the next pass goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Gives 0 for a regular file, otherwise the error number to report. Directories get EISDIR, other
// kinds k_not_regular_file.
int regular_file_check(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return errno;
    if (S_ISREG(info.st_mode))
        return 0;
    return S_ISDIR(info.st_mode) ? EISDIR : k_not_regular_file;
}

std::expected<FileDescriptor, int> open_for_reading_at(int dir_fd, const char* name, Links links)
{
    // Non-blocking only for the open itself, which waits for a writer on a FIFO.
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::refused ? O_NOFOLLOW : 0);
    FileDescriptor file(::openat(dir_fd, name, flags));
    if (!file.is_open())
        return std::unexpected(errno);
    // The check looks at the opened descriptor, not at the name, so it holds for the very file
    // that will be read even if the name is replaced meanwhile.
    if (const int refused = regular_file_check(file.get()); refused != 0)
        return std::unexpected(refused);
    // Clears only O_NONBLOCK and keeps the other status flags as they are.
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return std::unexpected(errno);
    return file;
}

std::expected<FileDescriptor, int> open_for_reading(const std::filesystem::path& path, Links links)
{
    // AT_FDCWD makes a relative path start at the current directory; an absolute one ignores it.
    return open_for_reading_at(AT_FDCWD, path.c_str(), links);
}

namespace {

// Reads `fd` to its end into `buffer` from its start, at most `max_bytes`: gives the size read.
std::expected<std::size_t, int> read_to_end(int fd, std::string& buffer, std::size_t max_bytes)
{
    constexpr std::size_t k_chunk = std::size_t{64} * 1024;
    struct stat info {};
    // Room for the whole file and the read that finds its end, where the size is known: never
    // more than the bound allows.
    const std::size_t expected = ::fstat(fd, &info) == 0 && info.st_size > 0
                                     ? std::min(static_cast<std::size_t>(info.st_size), max_bytes)
                                     : 0;
    std::size_t used = 0;
    for (;;) {
        // Asks for at least one chunk, or for all that is still expected plus one byte. With an
        // empty buffer, a file of 200000 bytes and a larger bound, the first pass asks for 200001
        // bytes and the next for 65536.
        const std::size_t wanted = std::max(k_chunk, used < expected ? expected - used + 1 : 0);
        // At least doubling keeps resizes few when the size is unknown. The buffer never shrinks
        // here, so it usually ends up longer than the data, and the returned size tells which part
        // counts.
        if (buffer.size() < used + wanted)
            buffer.resize(std::max(buffer.size() * 2, used + wanted));
        const ssize_t got = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(errno);
        used += static_cast<std::size_t>(got);
        // A file that grows while it is read is held to the bound too.
        if (used > max_bytes)
            return std::unexpected(EFBIG);
        // Only a read of nothing marks the end; a short read just leads to another pass. A file of
        // exactly max_bytes is accepted.
        if (got == 0)
            return used;
    }
}

} // namespace

std::expected<std::string, int> read_file(const std::filesystem::path& path, std::size_t max_bytes)
{
    auto file = open_for_reading(path);
    if (!file)
        return std::unexpected(file.error());
    return read_rest(file->get(), max_bytes);
}

// Starts at the descriptor's current position and leaves the descriptor open for its owner.
std::expected<std::string, int> read_rest(int fd, std::size_t max_bytes)
{
    std::string contents;
    auto size = read_to_end(fd, contents, max_bytes);
    if (!size)
        return std::unexpected(size.error());
    // Cuts off the spare room that the read loop left behind the data.
    contents.resize(*size);
    return contents;
}

std::expected<std::string_view, int> read_file_at(int dir_fd, const char* name, std::string& buffer,
                                                  std::size_t max_bytes)
{
    auto file = open_for_reading_at(dir_fd, name);
    if (!file)
        return std::unexpected(file.error());
    auto size = read_to_end(file->get(), buffer, max_bytes);
    if (!size)
        return std::unexpected(size.error());
    // The view points into the caller's buffer and holds only until that buffer is changed or
    // reused. Bytes after the view may be left over from an earlier, longer file.
    return std::string_view(buffer.data(), *size);
}

} // namespace larkspur
