#pragma once

// Plain POSIX file access for the files the program reads itself (settings, logs, the mirror
// list), with the system's error numbers, so that a message can say exactly why a file could not
// be read. Every reader takes regular files only, and a bounded amount where asked.

#include "core/error.hpp"

#include <dirent.h>

#include <cstddef>
#include <cstdint>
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

// Owns one open directory stream and closes it. Move-only.
class DirectoryStream {
public:
    // Opens the directory `path` (through a symbolic link), or gives errno: ENOENT for none,
    // ENOTDIR for something else.
    static std::expected<DirectoryStream, int> open(const std::filesystem::path& path);

    DirectoryStream(DirectoryStream&& other) noexcept;
    DirectoryStream& operator=(DirectoryStream&& other) noexcept;
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;
    ~DirectoryStream();

    // The next entry in readdir's order, "." and ".." left out; nullptr at the end, where a
    // failed read also ends the listing. The entry lasts until the next call.
    const dirent* next();
    // The stream's descriptor, for the *at calls on the entries' names.
    int fd() const;
    // Whether `entry` is a directory as libalpm tells the local database's package directories:
    // by the type readdir gives, else by a stat that follows a symbolic link.
    bool is_directory(const dirent& entry) const;

private:
    explicit DirectoryStream(DIR* dir) : m_dir(dir) {}
    DIR* m_dir;
};

// The error number the readers below give for what is neither a regular file nor a directory
// (a FIFO, a device, a socket): reading one may block for ever or never end.
inline constexpr int k_not_regular_file = -1;

// The system's text for `error_number` (strerror), "not a regular file" for k_not_regular_file.
std::string error_text(int error_number);

// "WHAT: " and error_text(error_number), as a failure.
Error errno_error(std::string_view what, int error_number);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. A failure is
// errno_error(what, errno); a write that takes nothing counts as EIO.
Result<> write_all(int fd, std::string_view bytes, std::string_view what);

// 0 when `fd` is a regular file; else EISDIR for a directory, k_not_regular_file for the rest,
// or fstat's errno.
int regular_file_check(int fd);

// Whether open_for_reading follows a symbolic link at the last part of the path.
enum class Links { follow, refused };

// Opens `path` read-only, or gives errno. Only a regular file opens: a directory is EISDIR,
// anything else k_not_regular_file, found without blocking (the open is non-blocking, so a FIFO
// with no writer or a device never holds it up, and a FIFO is never read); the descriptor reads
// normally afterwards. Links::refused: a symbolic link is ELOOP.
std::expected<FileDescriptor, int> open_for_reading(const std::filesystem::path& path,
                                                    Links links = Links::follow);

// The same for `name` relative to the directory `dir_fd` (AT_FDCWD: the working directory).
std::expected<FileDescriptor, int> open_for_reading_at(int dir_fd, const char* name,
                                                       Links links = Links::follow);

// The whole contents of the regular file `path`, or errno (ENOENT for a missing file, EISDIR for
// a directory, k_not_regular_file, EFBIG for one of more than `max_bytes`). This is the one
// reader of whole files: every file the program reads is opened and bounded by it.
std::expected<std::string, int> read_file(const std::filesystem::path& path,
                                          std::size_t max_bytes = SIZE_MAX);

// read_file of `name` relative to `dir_fd`, into `buffer`, whose storage is kept from call to
// call (it only grows): for scans that read many files one after the other. The view points
// into `buffer`.
std::expected<std::string_view, int> read_file_at(int dir_fd, const char* name, std::string& buffer,
                                                  std::size_t max_bytes);

// What is left to read of the open file `fd`, or errno (EFBIG past `max_bytes`): for a file
// the caller opened and checked itself.
std::expected<std::string, int> read_rest(int fd, std::size_t max_bytes);

} // namespace larkspur
