#include "core/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

Error errno_error(std::string_view what, int error_number)
{
    std::string message(what);
    message.append(": ").append(std::strerror(error_number));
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

std::expected<FileDescriptor, int> open_for_reading(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::unexpected(errno);
    return FileDescriptor(fd);
}

std::expected<std::string, int> read_file(const std::filesystem::path& path)
{
    auto file = open_for_reading(path);
    if (!file)
        return std::unexpected(file.error());
    std::string contents;
    constexpr std::size_t k_chunk = std::size_t{64} * 1024;
    for (;;) {
        const std::size_t used = contents.size();
        contents.resize(used + k_chunk);
        const ssize_t got = ::read(file->get(), contents.data() + used, k_chunk);
        if (got < 0 && errno == EINTR) {
            contents.resize(used);
            continue;
        }
        if (got < 0)
            return std::unexpected(errno);
        contents.resize(used + static_cast<std::size_t>(got));
        if (got == 0)
            return contents;
    }
}

} // namespace larkspur
