/*
 * Fetches a URL into a string with a fresh libcurl easy handle per call. http_get checks the time
 * limit, initialises libcurl once, sets the options and performs the transfer, during which
 * libcurl hands each piece of the body to append_body. The two share a Transfer on http_get's
 * stack, which collects the body and carries back whether the bound was hit. The HTTP status is
 * looked at last, so an error answer with too large a body is reported by its size.
 */
#include "core/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace larkspur {

namespace {

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct Transfer {
    std::string body;
    std::size_t max_body_bytes = 0;
    bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // The body never exceeds the bound, so the subtraction can't wrap, whereas adding the sizes
    // could. With a bound of 1000 and 900 bytes held, 100 more are taken and 101 end the transfer.
    if (bytes > transfer.max_body_bytes - transfer.body.size()) {
        transfer.too_large = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
    transfer.body.append(data, bytes);
    return bytes;
}

constexpr std::size_t k_mebibyte = std::size_t{1024} * 1024;

std::string too_large_message(std::size_t max_body_bytes)
{
    return "the response is larger than " + std::to_string(max_body_bytes / k_mebibyte) + " MiB";
}

// Options whose setting fails only when libcurl lacks a feature we rely on.
Result<> set_options(CURL* curl, const HttpRequest& request, Transfer& transfer, char* errors)
{
    // http_get has checked the range by now, so this is at most 604800000, which fits even a
    // 32-bit long.
    const auto timeout_ms = request.timeout_seconds * 1000;
    const bool all_set =
        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, k_max_redirects) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms)) == CURLE_OK &&
        // Otherwise libcurl times name lookups with SIGALRM, behind the rest of the program.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.max_body_bytes)) == CURLE_OK &&
        // Any encoding libcurl can decode; the bound applies to the decoded body.
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "larkspur-backend") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    if (!all_set)
        return fail("libcurl refused an option");
    return {};
}

} // namespace

Result<std::string> http_get(const HttpRequest& request)
{
    if (auto valid = check_http_timeout(request.timeout_seconds); !valid)
        return std::unexpected(std::move(valid.error()));

    static std::once_flag initialised;
    // Global setup isn't thread-safe in every libcurl build; call_once makes concurrent first
    // callers wait for it.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl)
        return fail("libcurl could not start a transfer");

    Transfer transfer{.max_body_bytes = request.max_body_bytes};
    char errors[CURL_ERROR_SIZE] = {};
    if (auto set = set_options(curl.get(), request, transfer, errors); !set)
        return std::unexpected(std::move(set.error()));

    const CURLcode code = curl_easy_perform(curl.get());
    // A declared length over the bound gives CURLE_FILESIZE_EXCEEDED; a chunked body shows its
    // size only in append_body, whose refusal arrives as a mere write error. The flag gives both
    // the same message.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return fail(too_large_message(request.max_body_bytes));
    // The buffer stays empty when libcurl has no detail to add; the code's general text then
    // serves.
    if (code != CURLE_OK)
        return fail(errors[0] != '\0' ? std::string(errors) : curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // This is the status of the last answer, after any redirects followed. A 301 without a
    // location isn't followed, so it fails here.
    if (status < 200 || status > 299)
        return fail("HTTP status " + std::to_string(status));
    // A member of a local isn't moved implicitly on return; without std::move the body would be
    // copied.
    return std::move(transfer.body);
}

} // namespace larkspur
