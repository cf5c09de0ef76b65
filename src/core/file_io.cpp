#include "core/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace larkspur {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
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
    return std::exchange(m_fd, -1);
}

bool FileDescriptor::close()
{
    const int fd = std::exchange(m_fd, -1);
    return fd < 0 || ::close(fd) == 0;
}

std::string error_text(int error_number)
{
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
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return std::unexpected(errno_error(what, errno));
        if (written == 0)
            return std::unexpected(errno_error(what, EIO));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

int regular_file_check(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return errno;
    if (S_ISREG(info.st_mode))
        return 0;
    return S_ISDIR(info.st_mode) ? EISDIR : k_not_regular_file;
}

std::expected<FileDescriptor, int> open_for_reading(const std::filesystem::path& path)
{
    // Non-blocking only for the open itself, which waits for a writer on a FIFO.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.is_open())
        return std::unexpected(errno);
    if (const int refused = regular_file_check(file.get()); refused != 0)
        return std::unexpected(refused);
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(errno);
    return file;
}

std::expected<std::string, int> read_file(const std::filesystem::path& path, std::size_t max_bytes)
{
    auto file = open_for_reading(path);
    if (!file)
        return std::unexpected(file.error());
    return read_rest(file->get(), max_bytes);
}

std::expected<std::string, int> read_rest(int fd, std::size_t max_bytes)
{
    std::string contents;
    constexpr std::size_t k_chunk = std::size_t{64} * 1024;
    for (;;) {
        const std::size_t used = contents.size();
        contents.resize(used + k_chunk);
        const ssize_t got = ::read(fd, contents.data() + used, k_chunk);
        if (got < 0 && errno == EINTR) {
            contents.resize(used);
            continue;
        }
        if (got < 0)
            return std::unexpected(errno);
        contents.resize(used + static_cast<std::size_t>(got));
        // A file that grows while it is read is held to the bound too.
        if (contents.size() > max_bytes)
            return std::unexpected(EFBIG);
        if (got == 0)
            return contents;
    }
}

} // namespace larkspur
