/*
 * Answers with the tracker's advisory groups from one conditional request, backed by a copy on
 * disk. The copy is read first because its validators shape the request; the request then runs on
 * a second thread while this one parses the cached body. A failed fetch or an unparseable reply
 * falls back on that copy, a 304 answers from it and renews its date, and a new body must parse
 * before it is written over the old one.
 */
#include "domain/security_tracker.hpp"

#include "core/digest.hpp"
#include "records/cached_document.hpp"
#include "records/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <optional>

namespace larkspur {

namespace {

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

Result<TrackerCopy> load_security_tracker(const Settings& settings)
{
    const std::string& url = settings.security_tracker_url;
    const std::filesystem::path directory = trusted_query_index_directory().path;
    const std::filesystem::path file =
        directory.empty() ? std::filesystem::path() : tracker_cache_file(directory, url);
    std::optional<CachedDocument> cached;
    std::string not_used; // why a copy that is there is not believed
    if (!file.empty()) {
        // A file that is not there is the normal first run and leaves `not_used` empty; the link
        // itself is tested, so a dangling symlink counts as a copy that was refused.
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
    // Outer empty: no cached document. Inner error: there is one, but its body does not parse.
    // Both cases make fall_back return the fetch error.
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
        // Moves the parsed copy out, so fall_back can answer only once; its callers return
        // straight away.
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
            // `cached` still holds the validators it was read with, so they are stored again
            // beside the new date.
            write_cached_document_header(file, url, *cached);
        }
        return copy;
    }
    auto copy = copy_of(reply->body, now_timestamp());
    if (!copy)
        return fall_back(std::move(copy.error())
                             .with_context("reading the security tracker from '" + url + "'"));
    // Reached only once the body has parsed, so a broken reply cannot displace a usable copy.
    write_cached_document(file, url,
                          {.validators = std::move(reply->validators),
                           .fetched = copy->fetched,
                           .body = reply->body});
    return copy;
}

} // namespace larkspur
