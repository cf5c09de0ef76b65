#pragma once

// Copies of documents fetched over HTTP, kept in the query index's directory under its trust
// rules and refreshed with a conditional GET: one line of JSON saying what the copy is (format,
// address, validators, when it was fetched, size, SHA-256), then the body as it came.

#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/http.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace larkspur {

struct CachedDocument {
    HttpValidators validators;
    std::string fetched; // UTC, "2027-01-04T05:51:24Z"
    std::string body;
};

// The copy's file in `directory` for the document at `url`: a name of the address's digest and
// `suffix` (".security-tracker"). Empty, which keeps no copy, where SHA-256 fails.
std::filesystem::path cached_document_file(const std::filesystem::path& directory,
                                           std::string_view url, std::string_view suffix);

// The copy of `url` in `file`, when it is trusted (open_trusted_cache_file), whole (its size
// and SHA-256 as recorded) and of that address, its body at most `max_body_bytes`. Errors say
// why not: "damaged", "a copy of another address", or open_trusted_cache_file's words.
Result<CachedDocument> read_cached_document(const std::filesystem::path& file, std::string_view url,
                                            std::size_t max_body_bytes);

// Writes the copy as the index files are written (a temporary file renamed over it). Writing is
// a convenience: a directory that cannot be written just means no copy. An empty `file` writes
// nothing.
void write_cached_document(const std::filesystem::path& file, std::string_view url,
                           const CachedDocument& copy);

// Opens a copy only when it may be believed: a regular file, not reached through a symbolic
// link, owned by the running user or root, that neither its group nor others may write; the
// same rules as the query index's files. Errors say which rule failed ("owned by another user"),
// or the system's words.
Result<FileDescriptor> open_trusted_cache_file(const std::filesystem::path& file);

// UTC time `seconds` as a copy's date: "2027-01-04T05:51:24Z".
std::string utc_timestamp(std::int64_t seconds);
// utc_timestamp of now.
std::string now_timestamp();

} // namespace larkspur
