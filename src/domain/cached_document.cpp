/*
 * Keeps a local copy of a fetched document in a single file and hands it back only after checking
 * it against its own first line. On the way out, write_cached_document has cache_header describe
 * the body and writes both as one string. On the way in, read_cached_document opens the path
 * through open_trusted_cache_file, splits the bytes at the first newline and compares the rest
 * with the recorded size and digest. Both sides share the header's keys and the format number, so
 * a change to either has to be made in both.
 */
#include "domain/cached_document.hpp"

#include "records/index.hpp"
#include "core/digest.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace larkspur {

namespace {

// One line of JSON saying what the copy is, then the body as it came.
constexpr std::int64_t k_cache_format = 1;
// Used twice when reading: added to the caller's body limit to bound the read, and as the farthest
// position the header's newline may have.
constexpr std::size_t k_max_cache_header_bytes = std::size_t{16} * 1024;

Result<std::string> cache_header(std::string_view url, const HttpValidators& validators,
                                 std::string_view fetched, std::string_view body)
{
    auto digest = sha256_text(body);
    if (!digest)
        return std::unexpected(std::move(digest.error()));
    const boost::json::object header = {
        {"format", k_cache_format}, {"url", url},
        {"etag", validators.etag},  {"last_modified", validators.last_modified},
        {"fetched", fetched},       {"size", body.size()},
        {"sha256", *digest},
    };
    // JSON escapes a newline inside a string, so the one added here is the first in the file and
    // ends the header, whatever the body holds.
    return boost::json::serialize(header) + "\n";
}

Result<std::string> header_text(const boost::json::object& header, std::string_view key)
{
    const auto* value = header.if_contains(key);
    if (value == nullptr || !value->is_string())
        return fail("damaged");
    return std::string(value->as_string());
}

} // namespace

Result<CachedDocument> read_cached_document(const std::filesystem::path& file, std::string_view url,
                                            std::size_t max_body_bytes)
{
    auto opened = open_trusted_cache_file(file);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    auto bytes = read_rest(opened->get(), max_body_bytes + k_max_cache_header_bytes);
    if (!bytes)
        return fail(error_text(bytes.error()));
    const std::size_t line_end = bytes->find('\n');
    if (line_end == std::string::npos || line_end > k_max_cache_header_bytes)
        return fail("damaged");
    boost::system::error_code error;
    const boost::json::value parsed =
        boost::json::parse(std::string_view(*bytes).substr(0, line_end), error);
    const auto* header = parsed.if_object();
    if (error || header == nullptr)
        return fail("damaged");
    const auto* format = header->if_contains("format");
    const auto* size = header->if_contains("size");
    auto cached_url = header_text(*header, "url");
    auto etag = header_text(*header, "etag");
    auto last_modified = header_text(*header, "last_modified");
    auto fetched = header_text(*header, "fetched");
    auto digest = header_text(*header, "sha256");
    // as_int64 throws on a value of another kind, so the is_int64 test has to come before it.
    if (format == nullptr || !format->is_int64() || format->as_int64() != k_cache_format ||
        size == nullptr || !cached_url || !etag || !last_modified || !fetched || !digest)
        return fail("damaged");
    // The file name carries just part of the URL's digest, so the full recorded URL decides whose
    // copy it is.
    if (*cached_url != url)
        return fail("a copy of another address");
    const std::string_view body = std::string_view(*bytes).substr(line_end + 1);
    boost::system::error_code number_error;
    const auto declared = size->to_number<std::uint64_t>(number_error);
    // The digest covers the body alone, so the validators taken from the header need a check of
    // their own.
    if (number_error || declared != body.size() || !is_usable_validator(*etag) ||
        !is_usable_validator(*last_modified))
        return fail("damaged");
    const auto computed = sha256_text(body);
    if (!computed)
        return std::unexpected(computed.error());
    if (*computed != *digest)
        return fail("damaged");
    CachedDocument copy{
        .validators = {.etag = std::move(*etag), .last_modified = std::move(*last_modified)},
        .fetched = std::move(*fetched)};
    // The body is still a view into the bytes read above, which end with this function, so the
    // copy takes its own characters.
    copy.body.assign(body);
    return copy;
}

void write_cached_document(const std::filesystem::path& file, std::string_view url,
                           const CachedDocument& copy)
{
    if (file.empty())
        return;
    if (auto header = cache_header(url, copy.validators, copy.fetched, copy.body))
        (void)write_index_file(file, *header + copy.body);
}

// The checks ask the descriptor through fstat, not the path, so they describe the very file the
// caller will read even if the path is replaced meanwhile.
Result<FileDescriptor> open_trusted_cache_file(const std::filesystem::path& file)
{
    // Non-blocking for the open alone: a FIFO put there must not hold us.
    FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!opened.is_open())
        return fail(error_text(errno));
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0)
        return fail(error_text(errno));
    if (!S_ISREG(info.st_mode))
        return fail("not a regular file");
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return fail("owned by another user");
    // Mode 0664 is refused, as 0664 & 0022 leaves 0020; 0644 leaves 0 and passes.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("writable by others");
    // F_SETFL sets the status flags as a whole, so the present ones are read first and just
    // O_NONBLOCK is taken out.
    const int flags = ::fcntl(opened.get(), F_GETFL);
    if (flags < 0 || ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(error_text(errno));
    return opened;
}

std::string utc_timestamp(std::int64_t seconds)
{
    const auto time = static_cast<std::time_t>(seconds);
    std::tm fields{};
    ::gmtime_r(&time, &fields);
    // A four-digit year needs 20 characters: 0 seconds gives "1970-01-01T00:00:00Z".
    char text[32];
    const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return std::string(text, size);
}

std::string now_timestamp()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return utc_timestamp(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::filesystem::path cached_document_file(const std::filesystem::path& directory,
                                           std::string_view url, std::string_view suffix)
{
    const auto digest = sha256_text(url);
    if (!digest)
        return {};
    return directory / (digest->substr(0, 32) + std::string(suffix));
}

} // namespace larkspur
