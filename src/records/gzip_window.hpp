#pragma once

// A sync database file in memory, and the inflated tar stream of a gzip one, read with ISA-L's
// igzip a window at a time.

#include "core/error.hpp"

#include <isa-l/igzip_lib.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace larkspur {

// The whole file, mapped at once with every page read in, so that neither a copy nor a page
// fault per page comes on top of the inflating.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    FileBytes(FileBytes&& other) noexcept
        : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0))
    {
    }
    ~FileBytes();

    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// Maps a regular file; an error says why it could not.
Result<FileBytes> map_whole_file(const std::filesystem::path& file);

// Whether the bytes start as a deflate-compressed gzip stream does.
bool is_gzip(const FileBytes& bytes);

// The inflated stream of a gzip file, a window at a time: the caller asks for the bytes of one
// header or one entry, and the window inflates just enough more to hold them.
class GzipWindow {
public:
    // `bytes` must outlive the window.
    explicit GzipWindow(const FileBytes& bytes);

    // Whether `count` bytes are available at data(); false at the end of the stream or on a
    // failure (error() tells).
    bool ensure(std::size_t count);

    const unsigned char* data() const { return m_buffer.data() + m_begin; }
    void consume(std::size_t count) { m_begin += count; }

    // Passes over `count` bytes without keeping them all in the window at once.
    bool skip(std::size_t count);

    // At the end: the whole stream, with its checksum, was read and nothing follows it.
    Result<> finish();

    const std::string& error() const { return m_error; }

private:
    void inflate_more();

    std::unique_ptr<inflate_state> m_state;
    std::vector<unsigned char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_finished = false;
    std::string m_error;
};

} // namespace larkspur
