/*
 * Turns a database file into visitor calls, one for each entry, in archive order. A gzip file is
 * inflated through a GzipWindow and its tar blocks are checked and read in place; other input goes
 * through libarchive. On the gzip path a pax header is not an entry: its values wait in `pax`
 * until the next header takes them. Both walks stop at the first failure, so a visitor may already
 * have seen entries when an error comes back. The texts a visitor gets are views into buffers that
 * the walk reuses, so it must copy what it keeps.
 */
#include "records/tar.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace larkspur {

namespace {

constexpr std::size_t k_block = 512;

// A field that fills its whole width has no NUL, so the length is bounded by `size`. The view
// points into the header, which is why walk_tar copies it before consuming the block.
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
    // A size in the base-256 form starts with a byte that is no digit, so it ends the loop above
    // at once and is refused here.
    for (; i < size; ++i)
        if (field[i] != ' ' && field[i] != '\0')
            return std::nullopt;
    // Eleven octal digits stay below 8 GiB. "00000001750" gives 512 + 448 + 40 = 1000, while a
    // field of blanks alone is no number.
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
        // The unaligned load lets the header start at any address in the window.
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(header + i));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(bytes, _mm_setzero_si128()));
    }
    // The low lane and the high lane each hold half of the sum.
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
    // These eight bytes are already part of the sum, so taking them out cannot wrap below zero.
    for (std::size_t i = 148; i < 156; ++i)
        sum -= header[i];
    return sum == *stored;
}

// Paths libarchive hands over byte for byte: printable ASCII without spaces.
bool plain_path(std::string_view path)
{
    // A byte from 0x80 up fails either way: as a signed char it is negative, as an unsigned one it
    // is above 0x7f.
    return !path.empty() && std::ranges::all_of(path, [](char c) { return c > ' ' && c < 0x7f; });
}

// What a pax header says about the entry after it. An unset member leaves the value of that
// entry's own header in force.
struct PaxOverrides {
    std::optional<std::string> path;
    std::optional<std::uint64_t> size;
};

// The records of a pax extended header: "LENGTH KEY=VALUE\n".
Result<PaxOverrides> parse_pax(std::string_view data)
{
    PaxOverrides out;
    // Each pass cuts one record off the front, so a key given twice keeps its last value.
    while (!data.empty()) {
        const std::size_t space = data.find(' ');
        // At most ten digits keep `length` from overflowing a 64-bit size_t below.
        if (space == std::string_view::npos || space == 0 || space > 10)
            return fail("malformed pax header");
        std::size_t length = 0;
        for (char c : data.substr(0, space)) {
            if (c < '0' || c > '9')
                return fail("malformed pax header");
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        // The length counts its own digits, the space and the newline. "12 path=a/b\n" has 12
        // bytes with the space at 2, so the record is the 12 - 2 - 2 = 8 bytes "path=a/b". The
        // first test keeps that subtraction from wrapping, the second keeps the index inside the
        // data.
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
            // With 1 to 15 digits and nothing else, std::stoull below can neither throw nor
            // overflow.
            if (value.empty() || value.size() > 15 ||
                !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
                return fail("malformed pax size");
            out.size = std::stoull(std::string(value));
        } else if (key == "linkpath" || key == "hdrcharset" || key.starts_with("GNU.")) {
            // These keys change the entry in ways walk_tar does not apply, so they end the walk.
            // Keys not named here, such as mtime, are passed over.
            return fail("pax key '" + std::string(key) + "'");
        }
    }
    return out;
}

// Lets the unique_ptr free the reader on every return path.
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
    // One buffer for all entries: the view given to the visitor lasts only until the next entry
    // clears it.
    std::string data;
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        const char* path = archive_entry_pathname(entry);
        // The null test must come first, since plain_path would build a string_view from the
        // pointer.
        if (path == nullptr || !plain_path(path))
            return fail("entry path");
        const bool directory = S_ISDIR(archive_entry_mode(entry));
        data.clear();
        if (!directory) {
            // A declared size over the limit is refused before any of the data is read.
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
    // Any status but ARCHIVE_OK ends the loop, ARCHIVE_WARN included; only ARCHIVE_EOF means that
    // the archive was read to its end.
    if (status != ARCHIVE_EOF)
        return fail("libarchive cannot read the archive");
    return {};
}

} // namespace

// Only what libarchive would hand over the same way passes: regular files and directories,
// plain paths, correct checksums.
Result<> walk_tar(GzipWindow& window, const EntryVisitor& visit, bool want_data)
{
    // Carried from one pass to the next: set by an 'x' header, used up by the header that follows.
    std::optional<PaxOverrides> pax;
    std::string path; // one buffer for every entry's path
    while (true) {
        // The window reports false both for a failure and for a stream that has run out; an empty
        // error text tells the second.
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
        // Magic and version are compared as one run of eight bytes. The literal is split because
        // "\000" would be read as a single octal escape.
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
        // A long path is stored in two fields: prefix "a/b" and name "c" give "a/b/c".
        const std::string_view prefix = field_text(header + 345, 155);
        if (!prefix.empty())
            path.append(prefix).push_back('/');
        path.append(field_text(header, 100));
        // Size, type and path are copied out by now; `header` must not be read after this.
        window.consume(k_block);

        std::uint64_t size = *header_size;
        // The reset makes the overrides count for one entry only. A second 'x' header leaves them
        // in place, so that it can be refused below.
        if (type != 'x' && pax) {
            if (pax->path)
                path = std::move(*pax->path);
            if (pax->size)
                size = *pax->size;
            pax.reset();
        }
        // Tested after the pax size has replaced the header's, and before the rounding, which
        // therefore cannot overflow. It bounds the pax headers too.
        if (size > k_max_entry_size)
            return fail("an entry is too large");
        // Data fills whole blocks: 700 bytes take (700 + 511) / 512 = 2 blocks, 1024 bytes, and 0
        // bytes take none.
        const std::size_t padded = (size + k_block - 1) / k_block * k_block;

        if (type == 'x') {
            if (pax)
                return fail("two pax headers in a row");
            // parse_pax needs all the records in one piece, so the window must hold them whole
            // before the view is made.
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
        // '0' and NUL both mark a regular file. Links, global pax headers and other types end the
        // walk.
        if (!directory && type != '0' && type != '\0')
            return fail(std::string("entry type '") + type + "'");
        // plain_path refuses an empty path, so back() has a character to read.
        if (!plain_path(path) || (!directory && path.back() == '/'))
            return fail("entry path '" + path + "'");
        if (directory && size != 0)
            return fail("a directory with data");
        if (want_data) {
            if (!window.ensure(padded))
                return fail("the archive is truncated");
            // The view covers `size` bytes without the padding and points into the window, so the
            // data is consumed only after the visitor returns.
            auto visited =
                visit(path, directory,
                      std::string_view(reinterpret_cast<const char*>(window.data()), size));
            if (!visited)
                return visited;
            window.consume(padded);
        } else {
            // The visitor runs before the data is passed over, so an entry whose data is cut short
            // is still visited before the error.
            auto visited = visit(path, directory, {});
            if (!visited)
                return visited;
            if (!window.skip(padded))
                return fail("the archive is truncated");
        }
    }
}

Result<> walk_sync_db(const FileBytes& bytes, const EntryVisitor& visit)
{
    if (bytes.size == 0)
        return fail("an empty file");
    if (is_gzip(bytes)) {
        // The window lives only for this walk, and the views into it end with it.
        GzipWindow window(bytes);
        return walk_tar(window, visit, true);
    }
    return walk_with_libarchive(bytes, visit);
}

} // namespace larkspur
