#include "domain/security_tracker.hpp"

#include "alpm/sync_db/index.hpp"
#include "core/digest.hpp"
#include "core/json_read.hpp"

#include <boost/json.hpp>
#include <boost/mp11.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace larkspur {

namespace {

constexpr std::array<std::string_view, 5> k_statuses = {"Unknown", "Not affected", "Vulnerable",
                                                        "Testing", "Fixed"};
constexpr std::array<std::string_view, 5> k_severities = {"Unknown", "Low", "Medium", "High",
                                                          "Critical"};

// The cached copy: one line of JSON saying what it is, then the tracker's reply as it came.
constexpr std::int64_t k_cache_format = 1;
constexpr std::size_t k_max_cache_header_bytes = std::size_t{16} * 1024;

bool is_one_of(std::string_view word, const auto& words)
{
    return std::ranges::find(words, word) != words.end();
}

// Every key required, each of its type, and the words and versions usable.
Result<> read_group(const boost::json::value& value, TrackerGroup& group)
{
    const auto* object = value.if_object();
    if (object == nullptr)
        return fail("expected a JSON object");
    using Members = boost::describe::describe_members<TrackerGroup, boost::describe::mod_public>;
    Result<> outcome;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        if (!outcome)
            return;
        const auto* field = object->if_contains(member.name);
        if (field == nullptr) {
            outcome = fail(std::string("key '") + member.name + "' is missing");
            return;
        }
        if (auto read = json::read_value(*field, group.*member.pointer); !read)
            outcome = std::unexpected(
                std::move(read.error()).with_context(std::string("key '") + member.name + "'"));
    });
    if (!outcome)
        return outcome;
    if (!is_one_of(group.status, k_statuses))
        return fail("unknown status '" + group.status + "'");
    if (!is_one_of(group.severity, k_severities))
        return fail("unknown severity '" + group.severity + "'");
    if (group.affected.empty())
        return fail("key 'affected': an empty version");
    if (group.fixed && group.fixed->empty())
        return fail("key 'fixed': an empty version");
    return {};
}

struct CachedCopy {
    HttpValidators validators;
    std::string fetched;
    std::string body;
};

std::string cache_header(std::string_view url, const HttpValidators& validators,
                         std::string_view fetched, std::string_view body)
{
    const boost::json::object header = {
        {"format", k_cache_format},   {"url", url},
        {"etag", validators.etag},    {"last_modified", validators.last_modified},
        {"fetched", fetched},         {"size", body.size()},
        {"sha256", sha256_hex(body)},
    };
    return boost::json::serialize(header) + "\n";
}

Result<std::string> header_text(const boost::json::object& header, std::string_view key)
{
    const auto* value = header.if_contains(key);
    if (value == nullptr || !value->is_string())
        return fail("damaged");
    return std::string(value->as_string());
}

// The copy of `url` in `file`, when it is trusted and whole.
Result<CachedCopy> read_cached_copy(const std::filesystem::path& file, std::string_view url)
{
    auto opened = open_trusted_cache_file(file);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    auto bytes = read_rest(opened->get(), k_max_response_bytes + k_max_cache_header_bytes);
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
    if (format == nullptr || !format->is_int64() || format->as_int64() != k_cache_format ||
        size == nullptr || !cached_url || !etag || !last_modified || !fetched || !digest)
        return fail("damaged");
    if (*cached_url != url)
        return fail("a copy of another address");
    const std::string_view body = std::string_view(*bytes).substr(line_end + 1);
    boost::system::error_code number_error;
    const auto declared = size->to_number<std::uint64_t>(number_error);
    if (number_error || declared != body.size() || sha256_hex(body) != *digest ||
        !is_usable_validator(*etag) || !is_usable_validator(*last_modified))
        return fail("damaged");
    CachedCopy copy{
        .validators = {.etag = std::move(*etag), .last_modified = std::move(*last_modified)},
        .fetched = std::move(*fetched)};
    copy.body.assign(body);
    return copy;
}

std::string now_timestamp()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return utc_timestamp(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Writing the copy is a convenience: a directory that cannot be written just means no copy.
void write_cached_copy(const std::filesystem::path& file, std::string_view url,
                       const CachedCopy& copy)
{
    if (file.empty())
        return;
    (void)write_index_file(file,
                           cache_header(url, copy.validators, copy.fetched, copy.body) + copy.body);
}

Result<TrackerCopy> copy_of(std::string_view document, std::string fetched)
{
    auto parsed = parse_security_tracker(document);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    return TrackerCopy{.groups = std::move(parsed->groups),
                       .fetched = std::move(fetched),
                       .warnings = std::move(parsed->warnings)};
}

} // namespace

Result<TrackerGroups> parse_security_tracker(std::string_view document)
{
    boost::json::monotonic_resource resource;
    boost::system::error_code error;
    const boost::json::value parsed = boost::json::parse(document, error, &resource);
    if (error)
        return fail("invalid JSON: " + error.message());
    const auto* groups = parsed.if_array();
    if (groups == nullptr)
        return fail("expected a JSON array");
    TrackerGroups result;
    result.groups.reserve(groups->size());
    std::size_t position = 0;
    for (const auto& value : *groups) {
        ++position;
        TrackerGroup group;
        if (auto read = read_group(value, group); !read) {
            std::string which = "security tracker group " + std::to_string(position);
            const auto* object = value.if_object();
            const auto* name = object != nullptr ? object->if_contains("name") : nullptr;
            if (name != nullptr && name->is_string())
                which += " ('" + std::string(name->as_string()) + "')";
            result.warnings.push_back(which + " left out: " + read.error().message);
            continue;
        }
        result.groups.push_back(std::move(group));
    }
    return result;
}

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
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("writable by others");
    const int flags = ::fcntl(opened.get(), F_GETFL);
    if (flags < 0 || ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(error_text(errno));
    return opened;
}

std::filesystem::path tracker_cache_file(const std::filesystem::path& directory,
                                         std::string_view url)
{
    return directory / (sha256_hex(url).substr(0, 32) + ".security-tracker");
}

std::string utc_timestamp(std::int64_t seconds)
{
    const auto time = static_cast<std::time_t>(seconds);
    std::tm fields{};
    ::gmtime_r(&time, &fields);
    char text[32];
    const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return std::string(text, size);
}

Result<TrackerCopy> load_security_tracker(const Settings& settings)
{
    const std::string& url = settings.security_tracker_url;
    const std::filesystem::path directory = query_index_directory();
    const std::filesystem::path file =
        directory.empty() ? std::filesystem::path() : tracker_cache_file(directory, url);
    std::optional<CachedCopy> cached;
    std::string not_used; // why a copy that is there is not believed
    if (!file.empty()) {
        auto copy = read_cached_copy(file, url);
        if (copy)
            cached = std::move(*copy);
        else if (std::error_code ignored;
                 std::filesystem::exists(std::filesystem::symlink_status(file, ignored)))
            not_used = "; the cached copy " + file.string() +
                       " is not used: " + std::move(copy.error().message);
    }

    // The tracker cannot give a copy: the cached one answers, with the reason, or the error
    // stands.
    const auto fall_back = [&](Error error) -> Result<TrackerCopy> {
        if (!cached) {
            error.message += not_used;
            return std::unexpected(std::move(error));
        }
        auto copy = copy_of(cached->body, cached->fetched);
        if (!copy)
            return std::unexpected(std::move(error));
        copy->warnings.insert(copy->warnings.begin(),
                              error.message + "; showing the copy fetched " + cached->fetched);
        return copy;
    };

    auto reply =
        http_get_conditional({.url = url, .timeout_seconds = settings.http_timeout_seconds},
                             cached ? cached->validators : HttpValidators{});
    if (!reply)
        return fall_back(std::move(reply.error())
                             .with_context("fetching the security tracker from '" + url + "'"));
    if (reply->not_modified) {
        auto copy = copy_of(cached->body, now_timestamp());
        if (copy) {
            cached->fetched = copy->fetched;
            write_cached_copy(file, url, *cached);
        }
        return copy;
    }
    auto copy = copy_of(reply->body, now_timestamp());
    if (!copy)
        return fall_back(std::move(copy.error())
                             .with_context("reading the security tracker from '" + url + "'"));
    write_cached_copy(file, url,
                      {.validators = std::move(reply->validators),
                       .fetched = copy->fetched,
                       .body = std::move(reply->body)});
    return copy;
}

} // namespace larkspur
