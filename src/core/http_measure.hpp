#pragma once

// Timed downloads of many URLs at once, on libcurl's multi interface: at most `parallel`
// connections at a time, each transfer within its own time limit and all of them within one
// deadline. The bodies are counted, not kept: what a caller needs of a body is its size and its
// first bytes.

#include "core/error.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace larkspur {

struct TimedDownloads {
    std::vector<std::string> urls;
    std::size_t parallel = 8;
    std::chrono::milliseconds per_transfer{5000}; // connecting included
    std::chrono::milliseconds deadline{10000};    // for all of them, from the call
    std::size_t max_body_bytes = std::size_t{16} << 20;
};

struct TimedDownload {
    enum class Outcome {
        done,        // a complete answer, of any status
        not_started, // the deadline came before a connection was free
        timed_out,   // its own limit or the deadline ended it
        too_large,   // the body passed max_body_bytes
        tls_failed,  // the TLS handshake or the certificate check failed
        failed,      // any other transfer error
    };
    Outcome outcome = Outcome::not_started;
    long status = 0;
    std::size_t bytes = 0;
    std::string head;   // the body's first bytes (at most 16)
    double seconds = 0; // the transfer's whole time, connecting included
    std::string error;  // libcurl's account of a failed transfer
};

// One result per URL, in the order of `request.urls`. Fails only when libcurl cannot start.
Result<std::vector<TimedDownload>> download_timed(const TimedDownloads& request);

} // namespace larkspur
