#pragma once

// Copies of documents fetched over HTTP, kept in the query index's directory under its trust
// rules and refreshed with a conditional GET. A copy is two files: FILE, one line of JSON saying
// what the copy is (format, address, validators, when it was fetched, the body's size and
// SHA-256), and FILE.body, the body as it came. A 304 changes only the date, so only FILE is
// written again; a new body is written before the FILE that describes it.

#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/http.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace larkspur {

struct CachedDocument {
    HttpValidators validators;
    std::string fetched; // UTC, "2027-01-04T05:51:24Z"
    std::string_view body;
    // What keeps `body` as read_cached_document gives it: the body's file, mapped.
    std::shared_ptr<const void> storage;
    std::string body_sha256; // as recorded; filled by read_cached_document
};

// The copy's file in `directory` for the document at `url`: a name of the address's digest and
// `suffix` (".security-tracker"). Empty, which keeps no copy, where SHA-256 fails.
std::filesystem::path cached_document_file(const std::filesystem::path& directory,
                                           std::string_view url, std::string_view suffix);

// The file that holds the body of the copy `file`: FILE.body.
std::filesystem::path cached_document_body_file(const std::filesystem::path& file);

// The copy of `url` in `file`, when both its files are trusted (open_trusted_cache_file), the
// body whole (its size and SHA-256 as recorded, at most `max_body_bytes`) and the copy of that
// address. Errors say why not: "damaged", "written by another version" (a copy of another
// layout), "a copy of another address", open_trusted_cache_file's words, and for the body's
// file the same after "body FILE.body: ".
Result<CachedDocument> read_cached_document(const std::filesystem::path& file, std::string_view url,
                                            std::size_t max_body_bytes);

// Writes the copy, its body first, as the index files are written (each a temporary file renamed
// over the old one). Writing is a convenience: a directory that cannot be written just means no
// copy. An empty `file` writes nothing.
void write_cached_document(const std::filesystem::path& file, std::string_view url,
                           const CachedDocument& copy);

// Writes only what the copy `file` says about its body (a copy read_cached_document gave, with a
// new date or validators), leaving the body's file as it is.
void write_cached_document_header(const std::filesystem::path& file, std::string_view url,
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
