#pragma once

// One HTTP GET into memory, on libcurl: http and https only (redirects included), certificates
// verified, a time limit for the whole transfer, a bounded number of redirects and a bounded
// body.

#include "core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace larkspur {

inline constexpr std::size_t k_max_response_bytes = std::size_t{32} * 1024 * 1024;
inline constexpr long k_max_redirects = 5;

struct HttpRequest {
    std::string url;
    std::int64_t timeout_seconds = 20; // the whole transfer, connecting included
    std::size_t max_body_bytes = k_max_response_bytes;
};

// Whether libcurl can wait `seconds` for a transfer: from 1 to a week.
Result<> check_http_timeout(std::int64_t seconds);

// The body of a 2xx answer. Errors: libcurl's account of a failed transfer, "HTTP status N",
// or "the response is larger than N MiB"; the caller names what it fetched.
Result<std::string> http_get(const HttpRequest& request);

} // namespace larkspur
