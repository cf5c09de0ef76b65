#include "domain/security_tracker.hpp"

#include "core/digest.hpp"
#include "core/json_read.hpp"
#include "domain/cached_document.hpp"
#include "records/index.hpp"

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
#include <future>
#include <optional>

namespace larkspur {

namespace {

constexpr std::array<std::string_view, 5> k_statuses = {"Unknown", "Not affected", "Vulnerable",
                                                        "Testing", "Fixed"};
constexpr std::array<std::string_view, 5> k_severities = {"Unknown", "Low", "Medium", "High",
                                                          "Critical"};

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

std::filesystem::path tracker_cache_file(const std::filesystem::path& directory,
                                         std::string_view url)
{
    return cached_document_file(directory, url, ".security-tracker");
}

Result<TrackerCopy> load_security_tracker(const Settings& settings)
{
    const std::string& url = settings.security_tracker_url;
    const std::filesystem::path directory = trusted_query_index_directory().path;
    const std::filesystem::path file =
        directory.empty() ? std::filesystem::path() : tracker_cache_file(directory, url);
    std::optional<CachedDocument> cached;
    std::string not_used; // why a copy that is there is not believed
    if (!file.empty()) {
        auto copy = read_cached_document(file, url, k_max_response_bytes);
        if (copy)
            cached = std::move(*copy);
        else if (std::error_code ignored;
                 std::filesystem::exists(std::filesystem::symlink_status(file, ignored)))
            not_used = "; the cached copy " + file.string() +
                       " is not used: " + std::move(copy.error().message);
    }

    // The request goes out first; the copy is parsed while it waits for the reply, which on a
    // 304 then has its answer at once.
    auto pending = std::async(std::launch::async, [&] {
        return http_get_conditional({.url = url, .timeout_seconds = settings.http_timeout_seconds},
                                    cached ? cached->validators : HttpValidators{});
    });
    std::optional<Result<TrackerCopy>> cached_copy;
    if (cached)
        cached_copy = copy_of(cached->body, cached->fetched);
    auto reply = pending.get();

    // The tracker cannot give a copy: the cached one answers, with the reason, or the error
    // stands.
    const auto fall_back = [&](Error error) -> Result<TrackerCopy> {
        if (!cached) {
            error.message += not_used;
            return std::unexpected(std::move(error));
        }
        if (!*cached_copy)
            return std::unexpected(std::move(error));
        auto copy = std::move(*cached_copy);
        copy->warnings.insert(copy->warnings.begin(),
                              error.message + "; showing the copy fetched " + cached->fetched);
        return copy;
    };

    if (!reply)
        return fall_back(std::move(reply.error())
                             .with_context("fetching the security tracker from '" + url + "'"));
    if (reply->not_modified) {
        auto copy = std::move(*cached_copy);
        if (copy) {
            // The body stays as it is: only the date changes.
            copy->fetched = now_timestamp();
            cached->fetched = copy->fetched;
            write_cached_document_header(file, url, *cached);
        }
        return copy;
    }
    auto copy = copy_of(reply->body, now_timestamp());
    if (!copy)
        return fall_back(std::move(copy.error())
                             .with_context("reading the security tracker from '" + url + "'"));
    write_cached_document(file, url,
                          {.validators = std::move(reply->validators),
                           .fetched = copy->fetched,
                           .body = std::move(reply->body)});
    return copy;
}

} // namespace larkspur
