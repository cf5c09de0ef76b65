/*
 * Performs HTTP GETs into memory through libcurl's easy interface. The public calls share one
 * path: perform checks the time limit, sets up a fresh handle, runs the transfer and gives the
 * status, while a Transfer owned by the caller collects the body and validators through callbacks.
 * What the calls add is their reading of the status: which codes count as an answer and which
 * become an error. The conditional call also sends validators along and keeps the usable ones that
 * come back.
 */
#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace larkspur {

namespace {

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// The state libcurl's callbacks share. They receive its address as a plain void pointer, so it has
// to stay in place until curl_easy_perform returns.
struct Transfer {
    std::string body;
    // At the default of 0 any non-empty body is too large, so callers set it from the request.
    std::size_t max_body_bytes = 0;
    bool too_large = false;
    HttpValidators validators;
    // Points into the caller's HttpRequest and stays null without a cancel function;
    // check_cancelled, which dereferences it, is registered only when there is one.
    const std::function<bool()>* cancelled = nullptr;
};

int check_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto& transfer = *static_cast<const Transfer*>(user);
    return (*transfer.cancelled)() ? 1 : 0; // non-zero ends the transfer
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool is_header_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Header names are case-insensitive, but only `line` is lowered here, so `name` must be given in
// lower case. For "ETag: x" and "etag", line[4] is the colon and the four letters match; "ETagged:
// x" fails at the colon test.
bool has_name(std::string_view line, std::string_view name)
{
    if (line.size() <= name.size() || line[name.size()] != ':')
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i])
            return false;
    }
    return true;
}

// Call it only after has_name matched, which guarantees the colon that is skipped. `ETag: "abc"`
// with its line ending gives `"abc"`, quotes included. The view points into libcurl's buffer, so
// take_header copies it into a string.
std::string_view header_value(std::string_view line, std::string_view name)
{
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && is_header_space(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && is_header_space(value.back()))
        value.remove_suffix(1);
    return value;
}

// Each header line of each response; a status line starts a new response (after a redirect),
// whose validators are the ones that count.
std::size_t take_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // Without this reset, an ETag sent with a redirect would remain when the final response has
    // none, and would be taken for the final document's.
    if (line.starts_with("HTTP/"))
        transfer.validators = {};
    else if (has_name(line, "etag"))
        transfer.validators.etag = header_value(line, "etag");
    else if (has_name(line, "last-modified"))
        transfer.validators.last_modified = header_value(line, "last-modified");
    // Any other count would make libcurl end the transfer with a write error.
    return size * count;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // The body never grows past the bound, so the subtraction cannot wrap, whereas adding the
    // sizes could. With a bound of 10 and 8 bytes held, 2 more fit and 3 are refused whole.
    if (bytes > transfer.max_body_bytes - transfer.body.size()) {
        transfer.too_large = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
    transfer.body.append(data, bytes);
    return bytes;
}

constexpr std::size_t k_mebibyte = std::size_t{1024} * 1024;

// The division rounds down: 33,554,432 bytes read as 32 MiB, a bound of one and a half MiB as 1.
std::string too_large_message(std::size_t max_body_bytes)
{
    return "the response is larger than " + std::to_string(max_body_bytes / k_mebibyte) + " MiB";
}

// Options whose setting fails only when libcurl lacks a feature we rely on.
Result<> set_options(CURL* curl, const HttpRequest& request, Transfer& transfer, char* errors)
{
    // perform has checked the range first, so this cannot overflow: a week is 604,800 seconds, or
    // 604,800,000 ms, which fits even a 32-bit long.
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
    // libcurl calls the progress function only once NOPROGRESS is switched off, so all three
    // options are needed for cancelling to work.
    if (request.cancelled) {
        transfer.cancelled = &request.cancelled;
        if (curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancelled) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) != CURLE_OK)
            return fail("libcurl refused an option");
    }
    return {};
}

// A GET with `headers` sent along; the transfer's status, or the failure.
Result<long> perform(const HttpRequest& request, curl_slist* headers, Transfer& transfer)
{
    // Comes before set_options, which multiplies the time limit and relies on its range. Zero must
    // not get through either, as libcurl takes it for no limit at all.
    if (auto valid = check_http_timeout(request.timeout_seconds); !valid)
        return std::unexpected(std::move(valid.error()));

    static std::once_flag initialised;
    // Global set-up is needed once per process and may not be safe to run from two threads at
    // once; call_once makes concurrent first requests wait for it.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl)
        return fail("libcurl could not start a transfer");

    char errors[CURL_ERROR_SIZE] = {};
    if (auto set = set_options(curl.get(), request, transfer, errors); !set)
        return std::unexpected(std::move(set.error()));
    // libcurl does not copy the header list, so the caller must keep `headers` alive until the
    // transfer is over.
    if (curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, take_header) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer) != CURLE_OK ||
        (headers != nullptr &&
         curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers) != CURLE_OK))
        return fail("libcurl refused an option");

    const CURLcode code = curl_easy_perform(curl.get());
    // Tested before the general failure, because a body refused by append_body shows up as a mere
    // write error. CURLE_FILESIZE_EXCEEDED is libcurl's own refusal under the size option.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return fail(too_large_message(request.max_body_bytes));
    if (code == CURLE_ABORTED_BY_CALLBACK)
        return fail("the request was cancelled");
    // libcurl does not fill the error buffer for every failure; the general text for the code
    // stands in when it is empty.
    if (code != CURLE_OK)
        return fail(errors[0] != '\0' ? std::string(errors) : curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

Result<> check_status(long status)
{
    if (status < 200 || status > 299)
        return fail("HTTP status " + std::to_string(status));
    return {};
}

// Appends "NAME: VALUE" to `list` when the value is worth sending; false when libcurl fails.
bool add_header(std::unique_ptr<curl_slist, SlistDeleter>& list, std::string_view name,
                const std::string& value, bool& sent)
{
    // A validator that is left out is no failure: the result is true and `sent` stays as it was.
    if (value.empty() || !is_usable_validator(value))
        return true;
    const std::string line = std::string(name) + ": " + value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    // On failure libcurl leaves the old list untouched, and `list` still owns it.
    if (grown == nullptr)
        return false;
    (void)list.release();
    // Appending to a non-empty list gives back the same head. Had `list` not let go of it first,
    // this reset would free the list it is about to hold.
    list.reset(grown);
    sent = true;
    return true;
}

} // namespace

Result<std::string> http_get(const HttpRequest& request)
{
    Transfer transfer{.max_body_bytes = request.max_body_bytes};
    auto status = perform(request, nullptr, transfer);
    if (!status)
        return std::unexpected(std::move(status.error()));
    if (auto valid = check_status(*status); !valid)
        return std::unexpected(std::move(valid.error()));
    return std::move(transfer.body);
}

Result<std::optional<std::string>> http_get_unless_missing(const HttpRequest& request)
{
    Transfer transfer{.max_body_bytes = request.max_body_bytes};
    auto status = perform(request, nullptr, transfer);
    if (!status)
        return std::unexpected(std::move(status.error()));
    // Has to come before check_status, which would turn both codes into errors.
    if (*status == 404 || *status == 410)
        return std::nullopt;
    if (auto valid = check_status(*status); !valid)
        return std::unexpected(std::move(valid.error()));
    return std::move(transfer.body);
}

Result<ConditionalReply> http_get_conditional(const HttpRequest& request,
                                              const HttpValidators& known)
{
    // Stays null when neither validator is usable, and perform then sets no header option. It
    // lives until this function returns, past the end of the transfer.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    bool sent = false;
    if (!add_header(headers, "If-None-Match", known.etag, sent) ||
        !add_header(headers, "If-Modified-Since", known.last_modified, sent))
        return fail("libcurl could not add a header");
    Transfer transfer{.max_body_bytes = request.max_body_bytes};
    auto status = perform(request, headers.get(), transfer);
    if (!status)
        return std::unexpected(std::move(status.error()));
    // A 304 nobody asked for has no known copy to refer to, so it falls through to check_status
    // and becomes "HTTP status 304".
    if (*status == 304 && sent)
        return ConditionalReply{.not_modified = true};
    if (auto valid = check_status(*status); !valid)
        return std::unexpected(std::move(valid.error()));
    ConditionalReply reply{.body = std::move(transfer.body)};
    // A value too long or with bytes outside printable ASCII is dropped, leaving the field empty,
    // so add_header will not send it with a later request.
    if (is_usable_validator(transfer.validators.etag))
        reply.validators.etag = std::move(transfer.validators.etag);
    if (is_usable_validator(transfer.validators.last_modified))
        reply.validators.last_modified = std::move(transfer.validators.last_modified);
    return reply;
}

} // namespace larkspur
