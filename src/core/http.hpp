#pragma once

// One HTTP GET into memory, on libcurl: http and https only (redirects included), certificates
// verified, a time limit for the whole transfer, a bounded number of redirects and a bounded
// body.

#include "core/error.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace larkspur {

inline constexpr std::size_t k_max_response_bytes = std::size_t{32} * 1024 * 1024;
inline constexpr long k_max_redirects = 5;

struct HttpRequest {
    std::string url;
    std::int64_t timeout_seconds = 20; // the whole transfer, connecting included
    std::size_t max_body_bytes = k_max_response_bytes;
    // When set, asked at least once a second while the transfer runs: true ends it at once,
    // with the error "the request was cancelled".
    std::function<bool()> cancelled;
};

// Whether libcurl can wait `seconds` for a transfer: from 1 to a week. Inline, so that reading
// the settings (which checks it) needs no libcurl.
inline Result<> check_http_timeout(std::int64_t seconds)
{
    // The longest time libcurl can take in milliseconds, with room to spare in a long.
    constexpr std::int64_t k_max_timeout_seconds = std::int64_t{7} * 24 * 3600;
    if (seconds < 1 || seconds > k_max_timeout_seconds)
        return fail("the time limit (http_timeout_seconds) must be between 1 and " +
                    std::to_string(k_max_timeout_seconds) + " seconds");
    return {};
}

// The body of a 2xx answer. Errors: libcurl's account of a failed transfer, "HTTP status N",
// or "the response is larger than N MiB"; the caller names what it fetched.
Result<std::string> http_get(const HttpRequest& request);

// The same, but a 404 (Not Found) or 410 (Gone) is an answer: nothing, the server holds no such
// document.
Result<std::optional<std::string>> http_get_unless_missing(const HttpRequest& request);

// What a server said identifies the version of a document it sent: the ETag and Last-Modified
// headers as they came (empty when absent). Only a value of printable ASCII of at most
// k_max_validator_bytes is kept, so that it can go back into a request as it is.
inline constexpr std::size_t k_max_validator_bytes = 1024;
struct HttpValidators {
    std::string etag;
    std::string last_modified;

    bool operator==(const HttpValidators&) const = default;
};

// Whether `value` may be kept as a validator (see HttpValidators). Inline, so that reading a
// cached copy's validators needs no libcurl.
inline bool is_usable_validator(std::string_view value)
{
    return value.size() <= k_max_validator_bytes &&
           std::ranges::all_of(value, [](char c) { return c >= 0x20 && c < 0x7f; });
}

struct ConditionalReply {
    bool not_modified = false; // 304: the copy the validators name is still current
    std::string body;          // of a 2xx answer
    HttpValidators validators; // of a 2xx answer, those of the last response after redirects
};

// A conditional GET: `known` goes out as If-None-Match and If-Modified-Since (each when not
// empty and usable). A 304 is an answer only when a validator went out; otherwise and for the
// rest, the errors of http_get.
Result<ConditionalReply> http_get_conditional(const HttpRequest& request,
                                              const HttpValidators& known);

} // namespace larkspur
