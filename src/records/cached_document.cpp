/*
 * Keeps fetched documents on disk as a header and a body, and gives a copy back only when both
 * pass their checks. Reading starts with the header: it is opened under the ownership rules,
 * parsed and matched against the format and the address, and only then is the body mapped and
 * hashed. Writing goes the other way round, body before header. The bytes handed out are a view
 * into the mapping, so they last only as long as the shared storage returned with them.
 */
#include "records/cached_document.hpp"

#include "core/digest.hpp"
#include "records/index.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>

namespace larkspur {

namespace {

// FILE: one line of JSON saying what the copy is; FILE.body: the body as it came. Format 1 held
// both in one file.
constexpr std::int64_t k_cache_format = 2;
constexpr std::size_t k_max_cache_header_bytes = std::size_t{16} * 1024;

// The serializer escapes line feeds inside strings, so the one appended here is the only raw one,
// and read_cached_document can take the first it finds as the header's end.
std::string cache_header(std::string_view url, const HttpValidators& validators,
                         std::string_view fetched, std::size_t body_size,
                         std::string_view body_sha256)
{
    const boost::json::object header = {
        {"format", k_cache_format}, {"url", url},
        {"etag", validators.etag},  {"last_modified", validators.last_modified},
        {"fetched", fetched},       {"size", body_size},
        {"sha256", body_sha256},
    };
    return boost::json::serialize(header) + "\n";
}

// A missing key and a value that is not a string give the same error. The text is copied out, so
// it doesn't depend on the parsed JSON.
Result<std::string> header_text(const boost::json::object& header, std::string_view key)
{
    const auto* value = header.if_contains(key);
    if (value == nullptr || !value->is_string())
        return fail("damaged");
    return std::string(value->as_string());
}

// At most `max_bytes` of the open file `fd`, from where it stands: a file longer than that is
// read no further.
std::expected<std::string, int> read_at_most(int fd, std::size_t max_bytes)
{
    // The buffer starts at the full bound and is cut to what arrived, since one read may return
    // less than was asked for. The error is the bare errno value.
    std::string bytes(max_bytes, '\0');
    std::size_t used = 0;
    while (used < max_bytes) {
        const ssize_t got = ::read(fd, bytes.data() + used, max_bytes - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(errno);
        if (got == 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    bytes.resize(used);
    return bytes;
}

// A body's file, mapped: it is only ever replaced (renamed over), never written in place.
class MappedBody {
public:
    MappedBody(void* data, std::size_t size) : m_data(data), m_size(size) {}
    // The object owns the mapping: a copy would unmap the same range a second time.
    MappedBody(const MappedBody&) = delete;
    MappedBody& operator=(const MappedBody&) = delete;
    ~MappedBody() { ::munmap(m_data, m_size); }
    std::string_view bytes() const { return {static_cast<const char*>(m_data), m_size}; }

private:
    void* m_data;
    std::size_t m_size;
};

struct Body {
    std::string_view bytes;
    std::shared_ptr<const void> storage;
};

// The body `file` declares, when its file is trusted and holds exactly `size` bytes.
Result<Body> read_body(const std::filesystem::path& file, std::uint64_t size,
                       std::size_t max_body_bytes)
{
    const std::filesystem::path body_file = cached_document_body_file(file);
    const auto body_error = [&](std::string reason) {
        return Error::failure("body " + body_file.string() + ": " + std::move(reason));
    };
    // The size comes from the header, so it is held to the caller's bound before anything is
    // opened or mapped.
    if (size > max_body_bytes)
        return fail("damaged");
    auto opened = open_trusted_cache_file(body_file);
    if (!opened)
        return std::unexpected(body_error(std::move(opened.error().message)));
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0)
        return std::unexpected(body_error(error_text(errno)));
    // Touching a mapped page beyond the file's end raises SIGBUS, so the sizes must agree before
    // mapping.
    if (static_cast<std::uint64_t>(info.st_size) != size)
        return fail("damaged");
    // mmap refuses a length of zero; an empty body is a valid result with no storage behind it.
    if (size == 0)
        return Body{};
    // The mapping stays valid after the descriptor is closed, so only the mapping has to be kept.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, opened->get(), 0);
    if (data == MAP_FAILED)
        return std::unexpected(body_error(error_text(errno)));
    auto mapped = std::make_shared<const MappedBody>(data, size);
    // Braced initializers run left to right, so the view is taken before the pointer is moved
    // from.
    return Body{mapped->bytes(), std::move(mapped)};
}

} // namespace

std::filesystem::path cached_document_body_file(const std::filesystem::path& file)
{
    // Appends to the name itself; operator/ would make a path below the file instead.
    std::filesystem::path body = file;
    body += ".body";
    return body;
}

Result<CachedDocument> read_cached_document(const std::filesystem::path& file, std::string_view url,
                                            std::size_t max_body_bytes)
{
    auto opened = open_trusted_cache_file(file);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    // One byte past the bound tells a header that is too long from one that fits.
    auto bytes = read_at_most(opened->get(), k_max_cache_header_bytes + 1);
    if (!bytes)
        return fail(error_text(bytes.error()));
    const std::size_t line_end = bytes->find('\n');
    if (line_end == std::string::npos)
        return fail("damaged");
    boost::system::error_code error;
    const boost::json::value parsed =
        boost::json::parse(std::string_view(*bytes).substr(0, line_end), error);
    const auto* header = parsed.if_object();
    if (error || header == nullptr)
        return fail("damaged");
    // Looked at before the other fields, which another layout may lack: format 1 ends here, while
    // a missing or non-integer format counts as damage below.
    const auto* format = header->if_contains("format");
    if (format != nullptr && format->is_int64() && format->as_int64() != k_cache_format)
        return fail("written by another version");
    const auto* size = header->if_contains("size");
    auto cached_url = header_text(*header, "url");
    auto etag = header_text(*header, "etag");
    auto last_modified = header_text(*header, "last_modified");
    auto fetched = header_text(*header, "fetched");
    auto digest = header_text(*header, "sha256");
    // The line feed must be the last byte read: a 200-byte header has line_end 200 and 201 bytes
    // in all.
    if (format == nullptr || !format->is_int64() || line_end + 1 != bytes->size() ||
        size == nullptr || !cached_url || !etag || !last_modified || !fetched || !digest)
        return fail("damaged");
    if (*cached_url != url)
        return fail("a copy of another address");
    boost::system::error_code number_error;
    // A negative or fractional size is reported through number_error rather than converted.
    const auto declared = size->to_number<std::uint64_t>(number_error);
    if (number_error || !is_usable_validator(*etag) || !is_usable_validator(*last_modified))
        return fail("damaged");
    auto body = read_body(file, declared, max_body_bytes);
    if (!body)
        return std::unexpected(std::move(body.error()));
    // This catches what the size check cannot, such as a new body of the same length under an old
    // header.
    const auto computed = sha256_text(body->bytes);
    if (!computed)
        return std::unexpected(computed.error());
    if (*computed != *digest)
        return fail("damaged");
    return CachedDocument{
        .validators = {.etag = std::move(*etag), .last_modified = std::move(*last_modified)},
        .fetched = std::move(*fetched),
        .body = body->bytes,
        .storage = std::move(body->storage),
        .body_sha256 = std::move(*digest)};
}

void write_cached_document(const std::filesystem::path& file, std::string_view url,
                           const CachedDocument& copy)
{
    if (file.empty())
        return;
    // The body first: a header is never there before the body it describes. A reader that comes
    // between them finds the old header, whose checksum the new body fails.
    const auto digest = sha256_text(copy.body);
    if (!digest || !write_index_file(cached_document_body_file(file), copy.body))
        return;
    (void)write_index_file(
        file, cache_header(url, copy.validators, copy.fetched, copy.body.size(), *digest));
}

// Nothing is hashed here: the size and digest come from `copy`, so its body and body_sha256 must
// describe the body file already on disk.
void write_cached_document_header(const std::filesystem::path& file, std::string_view url,
                                  const CachedDocument& copy)
{
    if (file.empty())
        return;
    (void)write_index_file(
        file, cache_header(url, copy.validators, copy.fetched, copy.body.size(), copy.body_sha256));
}

Result<FileDescriptor> open_trusted_cache_file(const std::filesystem::path& file)
{
    // Non-blocking for the open alone: a FIFO put there must not hold us.
    FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // A symbolic link as the last part of the path already fails here, because of O_NOFOLLOW.
    if (!opened.is_open())
        return fail(error_text(errno));
    // The checks ask the open descriptor, not the path, so they hold for the very file that is
    // read even if the name is replaced meanwhile.
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0)
        return fail(error_text(errno));
    if (!S_ISREG(info.st_mode))
        return fail("not a regular file");
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return fail("owned by another user");
    // Mode 0644 passes, 0664 does not.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("writable by others");
    // Only O_NONBLOCK is cleared; the other status flags are kept.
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
    // A four-digit year takes 20 characters; strftime returns 0 when the text does not fit, which
    // gives an empty string.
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
    // The name holds only 32 characters of the digest, but the header records the whole address,
    // so two addresses sharing a name give an error on reading, not the wrong document.
    return directory / (digest->substr(0, 32) + std::string(suffix));
}

} // namespace larkspur
