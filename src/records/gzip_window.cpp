/*
 * Maps a database file and inflates it into a buffer that slides along the stream. The live bytes
 * lie between m_begin and m_end; ensure() moves them to the front and calls inflate_more() until
 * enough are there, and consume() gives them up. An error or the last block stops further
 * inflating. finish() comes last, since it throws away what is still buffered.
 */
#include "records/gzip_window.hpp"

#include "core/file_io.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace larkspur {

namespace {

constexpr std::size_t k_window_size = std::size_t{1} << 20;
constexpr std::size_t k_min_room = std::size_t{64} << 10;

} // namespace

FileBytes::~FileBytes()
{
    if (data != nullptr)
        ::munmap(const_cast<unsigned char*>(data), size);
}

Result<FileBytes> map_whole_file(const std::filesystem::path& file)
{
    auto fd = open_for_reading(file);
    if (!fd)
        return std::unexpected(errno_error("cannot open", fd.error()));
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode))
        return fail("not a regular file");
    FileBytes bytes;
    // mmap refuses a length of zero, so an empty file yields null data and size 0, which is_gzip()
    // turns down and the destructor leaves alone.
    if (info.st_size > 0) {
        void* mapped = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ,
                              MAP_PRIVATE | MAP_POPULATE, fd->get(), 0);
        if (mapped == MAP_FAILED)
            return std::unexpected(errno_error("cannot map", errno));
        bytes.data = static_cast<const unsigned char*>(mapped);
        bytes.size = static_cast<std::size_t>(info.st_size);
    }
    return bytes;
}

bool is_gzip(const FileBytes& bytes)
{
    return bytes.size >= 3 && bytes.data[0] == 0x1f && bytes.data[1] == 0x8b &&
           bytes.data[2] == 0x08;
}

GzipWindow::GzipWindow(const FileBytes& bytes) : m_state(std::make_unique<inflate_state>())
{
    isal_inflate_init(m_state.get());
    m_state->crc_flag = ISAL_GZIP;
    // igzip only reads its input, whatever the pointer type says.
    m_state->next_in = const_cast<unsigned char*>(bytes.data);
    m_state->avail_in = static_cast<std::uint32_t>(bytes.size);
    m_buffer.resize(k_window_size);
}

// Moving or growing the buffer invalidates earlier data() pointers, so callers fetch data() again
// afterwards. Bytes already held are still served once the stream has ended.
bool GzipWindow::ensure(std::size_t count)
{
    while (m_end - m_begin < count) {
        if (m_finished || !m_error.empty())
            return false;
        if (m_begin > 0) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        // Room for what is missing, and never so little that igzip crawls.
        const std::size_t wanted = std::max(count - m_end, k_min_room);
        // With 100 bytes held and 2097152 asked for, wanted is 2097052 and the 1 MiB buffer grows
        // to exactly 2097152.
        if (m_buffer.size() - m_end < wanted)
            m_buffer.resize(m_end + wanted);
        inflate_more();
    }
    return true;
}

bool GzipWindow::skip(std::size_t count)
{
    while (count > 0) {
        // Steps of half a window fit without growing the buffer: skipping 1200000 bytes takes
        // 524288, 524288 and 151424. On failure the earlier steps stay consumed.
        const std::size_t step = std::min(count, k_window_size / 2);
        if (!ensure(step))
            return false;
        consume(step);
        count -= step;
    }
    return true;
}

Result<> GzipWindow::finish()
{
    while (m_error.empty() && !m_finished) {
        m_begin = m_end = 0;
        inflate_more();
    }
    if (!m_error.empty())
        return fail(m_error);
    if (m_state->avail_in != 0)
        return fail("data after the gzip stream");
    return {};
}

void GzipWindow::inflate_more()
{
    // Set anew on each call, because ensure() may have moved or reallocated the buffer.
    m_state->next_out = m_buffer.data() + m_end;
    m_state->avail_out =
        static_cast<std::uint32_t>(std::min<std::size_t>(m_buffer.size() - m_end, UINT32_MAX));
    const std::uint32_t room = m_state->avail_out;
    const std::uint32_t input = m_state->avail_in;
    const int status = isal_inflate(m_state.get());
    // If 65536 bytes were free and 65000 still are, 536 arrived and m_end moves by that much.
    m_end += room - m_state->avail_out;
    if (status != ISAL_DECOMP_OK) {
        m_error = "inflating failed (" + std::to_string(status) + ")";
        return;
    }
    if (m_state->block_state == ISAL_BLOCK_FINISH) {
        m_finished = true;
        return;
    }
    // Neither output nor input moved: the stream ends before its last block.
    if (room == m_state->avail_out && (m_state->avail_in == 0 || m_state->avail_in == input))
        m_error = "the gzip stream is truncated";
}

} // namespace larkspur
