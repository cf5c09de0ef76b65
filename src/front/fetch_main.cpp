// larkspur-backend-fetch URL COPY TIMEOUT PARENT: the front's fetch of the security tracker, a
// program of its own so that the front links no HTTP client. It sends the validators of the trusted
// copy COPY of URL (records/cached_document) with the full program's conditional GET, within
// TIMEOUT seconds, and on a new array that reads as the tracker's replaces the copy as the full
// program does. It writes one report on standard output and exits 0:
//
//     not-modified\nSHA256\nETAG\nLAST-MODIFIED\n   a 304 for the copy whose body has SHA256 and
//                                                  those validators; the copy is left as it is
//     replaced\nSHA256\n                           the copy now holds the new body, SHA256
//
// Anything else (usage, the fetch, a reply that is not the tracker's) exits 1 and writes nothing
// there: the front then hands the request to the full program, which fetches and answers as
// always. Started by the front alone, with what its settings say and its own pid, PARENT; it dies
// with the front (PR_SET_PDEATHSIG), and a signal that comes while the copy is written waits for
// the rename.

#include "core/digest.hpp"
#include "core/http.hpp"
#include "records/cached_document.hpp"
#include "records/tracker_groups.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

using namespace larkspur;

std::optional<std::int64_t> number_of(std::string_view text)
{
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

bool report(const std::string& text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0;
}

int fetch(std::string_view url, const std::filesystem::path& file, std::int64_t timeout)
{
    auto cached = read_cached_document(file, url, k_max_response_bytes);
    auto reply = http_get_conditional({.url = std::string(url), .timeout_seconds = timeout},
                                      cached ? cached->validators : HttpValidators{});
    if (!reply)
        return 1;
    if (reply->not_modified) {
        // Only a request that sent validators takes a 304 as an answer.
        if (!cached)
            return 1;
        return report("not-modified\n" + cached->body_sha256 + "\n" + cached->validators.etag +
                      "\n" + cached->validators.last_modified + "\n")
                   ? 0
                   : 1;
    }
    if (!parse_security_tracker(reply->body))
        return 1;
    const auto digest = sha256_text(reply->body);
    if (!digest)
        return 1;
    write_cached_document(file, url,
                          {.validators = std::move(reply->validators),
                           .fetched = now_timestamp(),
                           .body = reply->body});
    return report("replaced\n" + *digest + "\n") ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::span<char*> args(argv, static_cast<std::size_t>(argc));
    if (args.size() != 5) {
        std::fputs("usage: larkspur-backend-fetch URL COPY TIMEOUT-SECONDS PARENT-PID\n", stderr);
        return 2;
    }
    // Ended with the front, however it ends; a front gone already has no use for the fetch.
    const auto parent = number_of(args[4]);
    if (!parent || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != *parent)
        return 2;
    const auto timeout = number_of(args[3]);
    if (!timeout || !check_http_timeout(*timeout) || std::string_view(args[2]).empty())
        return 2;
    try {
        return fetch(args[1], args[2], *timeout);
    } catch (const std::exception&) {
        return 1;
    }
}
