#include "alpm/sync_db/reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace larkspur {

namespace {

constexpr std::size_t k_block = 512;
// No entry of a sync database comes near this; one that does is left to libalpm.
constexpr std::size_t k_max_entry_size = std::size_t{16} << 20;
// libalpm refuses lines of 512 KiB; far shorter ones are already unheard of.
constexpr std::size_t k_max_line_size = std::size_t{64} * 1024;
constexpr std::size_t k_window_size = std::size_t{1} << 20;
constexpr std::size_t k_min_room = std::size_t{64} << 10;

// Copies of the texts the entries point to, in blocks that never move. Each copy ends in a NUL,
// so that its data() can go to libalpm's functions as a C string.
class TextArena {
public:
    std::string_view store(std::string_view text)
    {
        const std::size_t needed = text.size() + 1;
        if (needed > m_left) {
            const std::size_t size = std::max(needed, k_arena_block);
            m_blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
            m_next = m_blocks.back().get();
            m_left = size;
        }
        char* const start = m_next;
        std::memcpy(start, text.data(), text.size());
        start[text.size()] = '\0';
        m_next += needed;
        m_left -= needed;
        return {start, text.size()};
    }

private:
    static constexpr std::size_t k_arena_block = std::size_t{256} * 1024;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    char* m_next = nullptr;
    std::size_t m_left = 0;
};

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
    ~FileBytes()
    {
        if (data != nullptr)
            ::munmap(const_cast<unsigned char*>(data), size);
    }

    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

Result<FileBytes> read_whole_file(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(std::string("cannot open: ") + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    FileBytes bytes;
    if (info.st_size > 0) {
        void* mapped = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ,
                              MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (mapped == MAP_FAILED) {
            ::close(fd);
            return fail(std::string("cannot map: ") + std::strerror(errno));
        }
        bytes.data = static_cast<const unsigned char*>(mapped);
        bytes.size = static_cast<std::size_t>(info.st_size);
    }
    ::close(fd);
    return bytes;
}

bool is_gzip(const FileBytes& bytes)
{
    return bytes.size >= 3 && bytes.data[0] == 0x1f && bytes.data[1] == 0x8b &&
           bytes.data[2] == 0x08;
}

// The inflated tar stream of a gzip file, a window at a time: the walk asks for the bytes of
// one header or one entry, and the window inflates just enough more to hold them.
class GzipWindow {
public:
    explicit GzipWindow(const FileBytes& bytes) : m_state(std::make_unique<inflate_state>())
    {
        isal_inflate_init(m_state.get());
        m_state->crc_flag = ISAL_GZIP;
        // igzip only reads its input, whatever the pointer type says.
        m_state->next_in = const_cast<unsigned char*>(bytes.data);
        m_state->avail_in = static_cast<std::uint32_t>(bytes.size);
        m_buffer.resize(k_window_size);
    }

    // Whether `count` bytes are available at data(); false at the end of the stream or on a
    // failure (error() tells).
    bool ensure(std::size_t count)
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
            if (m_buffer.size() - m_end < wanted)
                m_buffer.resize(m_end + wanted);
            inflate_more();
        }
        return true;
    }

    const unsigned char* data() const { return m_buffer.data() + m_begin; }
    void consume(std::size_t count) { m_begin += count; }

    // Passes over `count` bytes without keeping them all in the window at once.
    bool skip(std::size_t count)
    {
        while (count > 0) {
            const std::size_t step = std::min(count, k_window_size / 2);
            if (!ensure(step))
                return false;
            consume(step);
            count -= step;
        }
        return true;
    }

    // After the walk: the whole stream, with its checksum, was read and nothing follows it.
    Result<> finish()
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

    const std::string& error() const { return m_error; }

private:
    void inflate_more()
    {
        m_state->next_out = m_buffer.data() + m_end;
        m_state->avail_out =
            static_cast<std::uint32_t>(std::min<std::size_t>(m_buffer.size() - m_end, UINT32_MAX));
        const std::uint32_t room = m_state->avail_out;
        const std::uint32_t input = m_state->avail_in;
        const int status = isal_inflate(m_state.get());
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

    std::unique_ptr<inflate_state> m_state;
    std::vector<unsigned char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_finished = false;
    std::string m_error;
};

// One entry of the archive: its path, whether it is a directory, and its data.
using EntryVisitor = std::function<Result<>(std::string_view, bool, std::string_view)>;

std::string_view field_text(const unsigned char* field, std::size_t size)
{
    const auto* text = reinterpret_cast<const char*>(field);
    return {text, strnlen(text, size)};
}

// An octal header number: optional leading spaces, digits, then spaces or NULs to the end.
std::optional<std::uint64_t> octal_field(const unsigned char* field, std::size_t size)
{
    std::size_t i = 0;
    while (i < size && field[i] == ' ')
        ++i;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i, ++digits)
        value = value * 8 + (field[i] - '0');
    for (; i < size; ++i)
        if (field[i] != ' ' && field[i] != '\0')
            return std::nullopt;
    if (digits == 0 || digits > 11)
        return std::nullopt;
    return value;
}

// The sum of a header's 512 bytes.
std::uint64_t byte_sum(const unsigned char* header)
{
#if defined(__SSE2__)
    // psadbw against zero adds up eight bytes into each 64-bit lane.
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t i = 0; i < k_block; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(header + i));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(bytes, _mm_setzero_si128()));
    }
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(lanes)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
#else
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < k_block; ++i)
        sum += header[i];
    return sum;
#endif
}

bool checksum_matches(const unsigned char* header)
{
    const auto stored = octal_field(header + 148, 8);
    if (!stored)
        return false;
    // The checksum counts its own field as spaces.
    std::uint64_t sum = byte_sum(header) + std::uint64_t{8} * ' ';
    for (std::size_t i = 148; i < 156; ++i)
        sum -= header[i];
    return sum == *stored;
}

// Paths libarchive hands over byte for byte: printable ASCII without spaces.
bool plain_path(std::string_view path)
{
    return !path.empty() && std::ranges::all_of(path, [](char c) { return c > ' ' && c < 0x7f; });
}

struct PaxOverrides {
    std::optional<std::string> path;
    std::optional<std::uint64_t> size;
};

// The records of a pax extended header: "LENGTH KEY=VALUE\n".
Result<PaxOverrides> parse_pax(std::string_view data)
{
    PaxOverrides out;
    while (!data.empty()) {
        const std::size_t space = data.find(' ');
        if (space == std::string_view::npos || space == 0 || space > 10)
            return fail("malformed pax header");
        std::size_t length = 0;
        for (char c : data.substr(0, space)) {
            if (c < '0' || c > '9')
                return fail("malformed pax header");
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        if (length <= space + 1 || length > data.size() || data[length - 1] != '\n')
            return fail("malformed pax header");
        const std::string_view record = data.substr(space + 1, length - space - 2);
        data.remove_prefix(length);
        const std::size_t equals = record.find('=');
        if (equals == std::string_view::npos)
            return fail("malformed pax header");
        const std::string_view key = record.substr(0, equals);
        const std::string_view value = record.substr(equals + 1);
        if (key == "path") {
            out.path = std::string(value);
        } else if (key == "size") {
            if (value.empty() || value.size() > 15 ||
                !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
                return fail("malformed pax size");
            out.size = std::stoull(std::string(value));
        } else if (key == "linkpath" || key == "hdrcharset" || key.starts_with("GNU.")) {
            return fail("pax key '" + std::string(key) + "'");
        }
    }
    return out;
}

// Walks the ustar/pax entries of the inflated stream. Only what libarchive would hand over
// the same way passes: regular files and directories, plain paths, correct checksums.
Result<> walk_tar(GzipWindow& window, const EntryVisitor& visit, bool want_data)
{
    std::optional<PaxOverrides> pax;
    std::string path; // one buffer for every entry's path
    while (true) {
        if (!window.ensure(k_block))
            return fail(window.error().empty() ? "the archive ends without its end marker"
                                               : window.error());
        const unsigned char* header = window.data();
        // Every header has a name, so only one starting with a NUL can be the end marker.
        if (header[0] == 0 &&
            std::all_of(header, header + k_block, [](unsigned char b) { return b == 0; }))
            return window.finish();
        if (!checksum_matches(header))
            return fail("a tar header checksum does not match");
        if (std::memcmp(header + 257,
                        "ustar\0"
                        "00",
                        8) != 0)
            return fail("not a POSIX ustar header");
        const auto header_size = octal_field(header + 124, 12);
        if (!header_size)
            return fail("unreadable entry size");
        const char type = static_cast<char>(header[156]);
        path.clear();
        const std::string_view prefix = field_text(header + 345, 155);
        if (!prefix.empty())
            path.append(prefix).push_back('/');
        path.append(field_text(header, 100));
        window.consume(k_block);

        std::uint64_t size = *header_size;
        if (type != 'x' && pax) {
            if (pax->path)
                path = std::move(*pax->path);
            if (pax->size)
                size = *pax->size;
            pax.reset();
        }
        if (size > k_max_entry_size)
            return fail("an entry is too large");
        const std::size_t padded = (size + k_block - 1) / k_block * k_block;

        if (type == 'x') {
            if (pax)
                return fail("two pax headers in a row");
            if (!window.ensure(padded))
                return fail("the archive is truncated");
            auto parsed =
                parse_pax(std::string_view(reinterpret_cast<const char*>(window.data()), size));
            if (!parsed)
                return std::unexpected(std::move(parsed.error()));
            pax = std::move(*parsed);
            window.consume(padded);
            continue;
        }
        const bool directory = type == '5';
        if (!directory && type != '0' && type != '\0')
            return fail(std::string("entry type '") + type + "'");
        if (!plain_path(path) || (!directory && path.back() == '/'))
            return fail("entry path '" + path + "'");
        if (directory && size != 0)
            return fail("a directory with data");
        if (want_data) {
            if (!window.ensure(padded))
                return fail("the archive is truncated");
            auto visited =
                visit(path, directory,
                      std::string_view(reinterpret_cast<const char*>(window.data()), size));
            if (!visited)
                return visited;
            window.consume(padded);
        } else {
            auto visited = visit(path, directory, {});
            if (!visited)
                return visited;
            if (!window.skip(padded))
                return fail("the archive is truncated");
        }
    }
}

struct ArchiveFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};

// The entries of a database in any other format, through libarchive as libalpm reads them.
Result<> walk_with_libarchive(const FileBytes& bytes, const EntryVisitor& visit)
{
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader)
        return fail("out of memory");
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data, bytes.size) != ARCHIVE_OK)
        return fail("libarchive cannot open it");
    std::string data;
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        const char* path = archive_entry_pathname(entry);
        if (path == nullptr || !plain_path(path))
            return fail("entry path");
        const bool directory = S_ISDIR(archive_entry_mode(entry));
        data.clear();
        if (!directory) {
            if (archive_entry_size(entry) > static_cast<la_int64_t>(k_max_entry_size))
                return fail("an entry is too large");
            std::array<char, 16384> chunk{};
            la_ssize_t got = 0;
            while ((got = archive_read_data(reader.get(), chunk.data(), chunk.size())) > 0) {
                data.append(chunk.data(), static_cast<std::size_t>(got));
                // Some formats give no size in the header: the data counts.
                if (data.size() > k_max_entry_size)
                    return fail("an entry is too large");
            }
            if (got < 0)
                return fail("libarchive cannot read an entry");
        }
        if (auto visited = visit(path, directory, data); !visited)
            return visited;
    }
    if (status != ARCHIVE_EOF)
        return fail("libarchive cannot read the archive");
    return {};
}

Result<> walk_sync_db(const FileBytes& bytes, const EntryVisitor& visit, bool want_data)
{
    if (bytes.size == 0)
        return fail("an empty file");
    if (is_gzip(bytes)) {
        GzipWindow window(bytes);
        return walk_tar(window, visit, want_data);
    }
    return walk_with_libarchive(bytes, visit);
}

// The keys libalpm reads from a sync database's desc.
enum class Key {
    name,
    version,
    filename,
    base,
    desc,
    groups,
    url,
    license,
    arch,
    builddate,
    packager,
    csize,
    isize,
    md5sum,
    sha256sum,
    pgpsig,
    replaces,
    depends,
    optdepends,
    makedepends,
    checkdepends,
    conflicts,
    provides,
};

struct KeySpelling {
    std::string_view text;
    Key key;
    bool list;
};

constexpr KeySpelling k_keys[] = {
    {"%FILENAME%", Key::filename, false},
    {"%NAME%", Key::name, false},
    {"%BASE%", Key::base, false},
    {"%VERSION%", Key::version, false},
    {"%DESC%", Key::desc, false},
    {"%GROUPS%", Key::groups, true},
    {"%CSIZE%", Key::csize, false},
    {"%ISIZE%", Key::isize, false},
    {"%MD5SUM%", Key::md5sum, false},
    {"%SHA256SUM%", Key::sha256sum, false},
    {"%PGPSIG%", Key::pgpsig, false},
    {"%URL%", Key::url, false},
    {"%LICENSE%", Key::license, true},
    {"%ARCH%", Key::arch, false},
    {"%BUILDDATE%", Key::builddate, false},
    {"%PACKAGER%", Key::packager, false},
    {"%REPLACES%", Key::replaces, true},
    {"%CONFLICTS%", Key::conflicts, true},
    {"%PROVIDES%", Key::provides, true},
    {"%DEPENDS%", Key::depends, true},
    {"%OPTDEPENDS%", Key::optdepends, true},
    {"%MAKEDEPENDS%", Key::makedepends, true},
    {"%CHECKDEPENDS%", Key::checkdepends, true},
};

// The spellings of k_keys by their first letter after the '%', so that a line is compared
// with one to three of them.
struct KeysByLetter {
    std::array<std::array<std::uint8_t, 4>, 26> index{};
    std::array<std::uint8_t, 26> count{};
};

constexpr KeysByLetter k_keys_by_letter = [] {
    KeysByLetter table;
    for (std::size_t i = 0; i < std::size(k_keys); ++i) {
        const auto letter = static_cast<std::size_t>(k_keys[i].text[1] - 'A');
        table.index[letter][table.count[letter]++] = static_cast<std::uint8_t>(i);
    }
    return table;
}();

const KeySpelling* key_of(std::string_view line)
{
    if (line.size() < 3 || line.front() != '%' || line.back() != '%' || line[1] < 'A' ||
        line[1] > 'Z')
        return nullptr;
    const auto letter = static_cast<std::size_t>(line[1] - 'A');
    for (std::uint8_t i = 0; i < k_keys_by_letter.count[letter]; ++i) {
        const KeySpelling& spelling = k_keys[k_keys_by_letter.index[letter][i]];
        if (spelling.text == line)
            return &spelling;
    }
    return nullptr;
}

// The lines of a desc as libalpm's reader gives them: the pieces between line feeds, the last
// one included even when it is empty.
class DescLines {
public:
    explicit DescLines(std::string_view text) : m_rest(text) {}

    bool next(std::string_view& line)
    {
        if (m_done)
            return false;
        const std::size_t end = m_rest.find('\n');
        if (end == std::string_view::npos) {
            line = m_rest;
            m_done = true;
        } else {
            line = m_rest.substr(0, end);
            m_rest.remove_prefix(end + 1);
        }
        m_too_long = m_too_long || line.size() > k_max_line_size;
        return true;
    }
    bool too_long() const { return m_too_long; }

private:
    std::string_view m_rest;
    bool m_done = false;
    bool m_too_long = false;
};

// libalpm's reading of %CSIZE% and %ISIZE%: bare digits, -1 otherwise.
std::int64_t size_value(std::string_view text)
{
    const std::string line(text);
    if (line.empty() || line[0] < '0' || line[0] > '9')
        return -1;
    errno = 0;
    char* end = nullptr;
    const unsigned long long result = std::strtoull(line.c_str(), &end, 10);
    if ((result == ULLONG_MAX && errno == ERANGE) || *end != '\0')
        return -1;
    return static_cast<std::int64_t>(result);
}

// libalpm's reading of %BUILDDATE%: a whole number, 0 otherwise.
std::int64_t date_value(std::string_view text)
{
    const std::string line(text);
    errno = 0;
    char* end = nullptr;
    const long long result = std::strtoll(line.c_str(), &end, 10);
    if ((result == 0 && end == line.c_str()) || errno == ERANGE || *end != '\0')
        return 0;
    return result;
}

// Reads a desc the way libalpm does, handing each value to `take` (null: only checking).
// Fails where libalpm would read it differently or refuse the database.
template <class Take> Result<> scan_desc(std::string_view text, Take take)
{
    if (text.find('\0') != std::string_view::npos)
        return fail("a NUL byte in a desc");
    DescLines lines(text);
    std::string_view line;
    while (lines.next(line)) {
        if (line.empty())
            continue;
        const KeySpelling* spelling = key_of(line);
        std::string_view value;
        if (spelling == nullptr) {
            // libalpm 14 and later pass over a line they do not know together with the rest of
            // its block, up to the next empty line; libalpm 13 passes over the line alone. Where
            // the two differ (a key inside that block), or where libalpm 14 refuses the
            // database (the block runs to the end), or for a key this reader does not know,
            // the file is left to libalpm.
            if (line.front() == '%' && line.back() == '%')
                return fail("key '" + std::string(line.substr(0, 40)) + "' in a desc");
            while (true) {
                if (!lines.next(value))
                    return fail("a stray line at the end of a desc");
                if (value.empty())
                    break;
                if (key_of(value) != nullptr)
                    return fail("a key right after a stray line in a desc");
            }
            continue;
        }
        if (!spelling->list) {
            if (!lines.next(value))
                return fail(std::string(spelling->text) + " without a value");
            if (spelling->key == Key::filename &&
                (value.empty() || value.front() == '.' ||
                 value.find('/') != std::string_view::npos || value.size() > NAME_MAX))
                return fail("%FILENAME% '" + std::string(value) + "'");
            take(spelling->key, value);
            continue;
        }
        while (true) {
            if (!lines.next(value))
                return fail(std::string(spelling->text) + " runs to the end of the desc");
            if (value.empty())
                break;
            take(spelling->key, value);
        }
    }
    if (lines.too_long())
        return fail("a line too long in a desc");
    return {};
}

// "name-pkgver-pkgrel" as libalpm splits it, with the checks libalpm makes of both parts (and
// a few more, for names pacman never writes).
bool split_entry_directory(std::string_view directory, std::string_view& name,
                           std::string_view& version)
{
    const std::size_t rel = directory.rfind('-');
    if (rel == std::string_view::npos || rel == 0 || rel + 1 == directory.size())
        return false;
    const std::size_t ver = directory.rfind('-', rel - 1);
    if (ver == std::string_view::npos || ver == 0 || ver + 1 == rel)
        return false;
    name = directory.substr(0, ver);
    version = directory.substr(ver + 1);
    if (name.front() == '-' || name.front() == '.' || directory.size() > NAME_MAX)
        return false;
    const auto name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '_' || c == '.' || c == '@' || c == '-';
    };
    return std::ranges::all_of(name, name_char);
}

} // namespace

struct SyncDbPackages::Storage {
    TextArena text;
};

SyncDbPackages::SyncDbPackages() : m_storage(std::make_unique<Storage>()) {}
SyncDbPackages::SyncDbPackages(SyncDbPackages&&) noexcept = default;
SyncDbPackages& SyncDbPackages::operator=(SyncDbPackages&&) noexcept = default;
SyncDbPackages::~SyncDbPackages() = default;

Result<SyncDbPackages> read_sync_db_packages(const std::filesystem::path& file,
                                             const std::function<bool(std::string_view)>& keep_desc)
{
    auto bytes = read_whole_file(file);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    SyncDbPackages packages;
    TextArena& text = packages.m_storage->text;
    const auto visit = [&](std::string_view path, bool directory,
                           std::string_view data) -> Result<> {
        // libalpm reads only the files; a directory alone makes no package.
        if (directory)
            return {};
        const std::size_t slash = path.find('/');
        if (slash == std::string_view::npos || path.substr(slash + 1) != "desc")
            return fail("database file '" + std::string(path) + "'");
        SyncEntry entry;
        if (!split_entry_directory(path.substr(0, slash), entry.name, entry.version))
            return fail("database entry '" + std::string(path) + "'");
        auto scanned = scan_desc(data, [&](Key key, std::string_view value) {
            if (key == Key::desc)
                entry.description = value;
        });
        if (!scanned)
            return std::unexpected(std::move(scanned.error()).with_context(std::string(path)));
        entry.name = text.store(entry.name);
        entry.version = text.store(entry.version);
        if (entry.description)
            entry.description = text.store(*entry.description);
        if (keep_desc && keep_desc(entry.name))
            entry.desc = text.store(data);
        packages.m_entries.push_back(entry);
        return {};
    };
    if (auto walked = walk_sync_db(*bytes, visit, true); !walked)
        return std::unexpected(std::move(walked.error()));
    const auto by_name = [](const SyncEntry& a, const SyncEntry& b) { return a.name < b.name; };
    if (!std::ranges::is_sorted(packages.m_entries, by_name))
        std::ranges::sort(packages.m_entries, by_name);
    // libalpm would merge a second entry of the same name into the first.
    const auto twice =
        std::ranges::adjacent_find(packages.m_entries, [](const SyncEntry& a, const SyncEntry& b) {
            return a.name == b.name;
        });
    if (twice != packages.m_entries.end())
        return fail("package '" + std::string(twice->name) + "' twice");
    return packages;
}

Result<> walk_gzip_sync_db_paths(const std::filesystem::path& file,
                                 const std::function<Result<>(std::string_view)>& on_entry)
{
    auto bytes = read_whole_file(file);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    if (!is_gzip(*bytes))
        return fail("not a gzip file");
    GzipWindow window(*bytes);
    return walk_tar(
        window, [&](std::string_view path, bool, std::string_view) { return on_entry(path); },
        false);
}

SyncDescFields parse_sync_desc(std::string_view desc)
{
    SyncDescFields fields;
    const auto take = [&](Key key, std::string_view value) {
        switch (key) {
        case Key::desc: fields.description = value; break;
        case Key::url: fields.url = value; break;
        case Key::filename: fields.filename = value; break;
        case Key::packager: fields.packager = value; break;
        case Key::arch: fields.architecture = value; break;
        case Key::license: fields.licenses.push_back(value); break;
        case Key::groups: fields.groups.push_back(value); break;
        case Key::provides: fields.provides.push_back(value); break;
        case Key::depends: fields.depends.push_back(value); break;
        case Key::optdepends: fields.optdepends.push_back(value); break;
        case Key::conflicts: fields.conflicts.push_back(value); break;
        case Key::replaces: fields.replaces.push_back(value); break;
        case Key::csize: fields.download_size = size_value(value); break;
        case Key::isize: fields.installed_size = size_value(value); break;
        case Key::builddate: fields.build_date = date_value(value); break;
        default: break;
        }
    };
    (void)scan_desc(desc, take);
    return fields;
}

} // namespace larkspur
