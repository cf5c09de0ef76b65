#pragma once

// Plain POSIX file access for the files the program reads itself (logs), with the system's
// error numbers, so that a message can say exactly why a file could not be read.

#include "core/error.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace larkspur {

// Owns one file descriptor and closes it. Move-only.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return m_fd; }
    bool is_open() const { return m_fd >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes now, giving whether close(2) succeeded (it reports a delayed write error).
    bool close();

private:
    int m_fd;
};

// "WHAT: " and the system's text for `error_number` (strerror), as a failure.
Error errno_error(std::string_view what, int error_number);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. A failure is
// errno_error(what, errno); a write that takes nothing counts as EIO.
Result<> write_all(int fd, std::string_view bytes, std::string_view what);

// Opens `path` read-only, or gives errno.
std::expected<FileDescriptor, int> open_for_reading(const std::filesystem::path& path);

// The whole contents of `path`, or errno (ENOENT for a missing file, EISDIR for a directory).
std::expected<std::string, int> read_file(const std::filesystem::path& path);

} // namespace larkspur
