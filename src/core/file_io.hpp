#pragma once

// Plain POSIX file access for the files the program reads itself (logs), with the system's
// error numbers, so that a message can say exactly why a file could not be read.

#include <expected>
#include <filesystem>
#include <string>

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

private:
    int m_fd;
};

// Opens `path` read-only, or gives errno.
std::expected<FileDescriptor, int> open_for_reading(const std::filesystem::path& path);

// The whole contents of `path`, or errno (ENOENT for a missing file, EISDIR for a directory).
std::expected<std::string, int> read_file(const std::filesystem::path& path);

} // namespace larkspur
