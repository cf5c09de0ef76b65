#pragma once

// What the index files of the sync databases and of the local database share: the checksum,
// the stored form of a file's identity, the trust checks of a file before it is mapped, the
// text area both layouts keep their strings in, and the writing at the end of the process.

#include "core/digest.hpp"
#include "core/error.hpp"
#include "records/index.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct stat;

namespace larkspur::index_parts {

using Digest = Sha256;
constexpr std::uint32_t k_byte_order = 0x01020304;
constexpr std::uint64_t k_no_text = ~std::uint64_t{0};

class Mapping;

// The SHA-256 of the mapped bytes from `offset` to the end, with each part's pages let go once
// it is hashed: a query that then reads a part of the file holds only that part in memory.
Result<Digest> sha256_releasing(const Mapping& mapping, std::size_t offset);

struct StoredIdentity {
    std::uint64_t device, inode;
    std::int64_t size, mtime_ns, ctime_ns;
};

// The index file in `directory` that stands for `source` (a database file or directory): named
// by a digest of its absolute path, with `suffix`. Empty, no index, where SHA-256 is not
// available.
std::filesystem::path index_file_for(const std::filesystem::path& directory,
                                     const std::filesystem::path& source, std::string_view suffix);

// The identity a stat gave.
FileIdentity identity_from(const struct stat& info);

StoredIdentity stored(const FileIdentity& identity);
FileIdentity restored(const StoredIdentity& identity);

// A string in the texts area: `size` bytes at `offset` from the start of the file, then a NUL.
struct Text {
    std::uint64_t offset, size; // offset k_no_text: none
};

class Mapping {
public:
    Mapping(void* data, std::size_t size) : m_data(data), m_size(size) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
    std::string_view bytes() const { return {static_cast<const char*>(m_data), m_size}; }
    // Lets go of the pages wholly within [offset, offset + size): read again, they come back
    // from the file.
    void release(std::size_t offset, std::size_t size) const;

private:
    void* m_data;
    std::size_t m_size;
};

// The file mapped, when this program may trust what it holds: a regular file, not reached
// through a symbolic link, of the running user or of root, that nobody else may write, and at
// least `minimum_size` bytes long.
Result<std::shared_ptr<const Mapping>> map_trusted(const std::filesystem::path& file,
                                                   std::size_t minimum_size);

// An index file mapped as map_trusted maps it, with its header, when the header is of the
// layout `magic` and `version` in this machine's byte order ("another version" otherwise) and
// the file is as long as it records ("truncated"). Both layouts begin with magic, version,
// byte_order, digest and file_size.
template <class Header> struct MappedIndex {
    std::shared_ptr<const Mapping> mapping;
    Header header;
};

template <class Header>
Result<MappedIndex<Header>> map_index(const std::filesystem::path& file,
                                      const std::array<char, 8>& magic, std::uint32_t version)
{
    auto mapping = map_trusted(file, sizeof(Header));
    if (!mapping)
        return std::unexpected(std::move(mapping.error()));
    const std::string_view bytes = (*mapping)->bytes();
    MappedIndex<Header> out{std::move(*mapping), {}};
    std::memcpy(&out.header, bytes.data(), sizeof out.header);
    if (out.header.magic != magic || out.header.version != version ||
        out.header.byte_order != k_byte_order)
        return fail("another version");
    if (out.header.file_size != bytes.size())
        return fail("truncated");
    return out;
}

// The text at `text` within [begin, end), followed by its NUL.
std::optional<std::string_view> text_at(std::string_view bytes, const Text& text,
                                        std::uint64_t begin, std::uint64_t end);

// Collects the texts area; offsets are relative to its start until the caller shifts them.
class TextWriter {
public:
    Text text(std::string_view value)
    {
        const Text out{m_texts.size(), value.size()};
        m_texts.append(value);
        m_texts.push_back('\0');
        return out;
    }
    const std::string& texts() const { return m_texts; }

private:
    std::string m_texts;
};

// `index_file` is to be written when the process exits, from what `bytes` gives then (nothing:
// leave it), by a child of its own after the answer is out (write_pending_sync_indexes). A
// second request for the same file in one process is dropped.
void queue_index_write(const std::filesystem::path& index_file,
                       std::function<std::optional<std::string>()> bytes);

} // namespace larkspur::index_parts
