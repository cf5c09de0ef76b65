/*
 * Drives a libcurl multi handle from the calling thread in a loop: it fills the free connections,
 * lets libcurl move data, collects the transfers that ended and sleeps until there is more to do
 * or the deadline passes. Each URL's state lives in a heap object that libcurl points into, so
 * that object must stay put until its easy handle is closed. The write callback counts the body
 * and keeps its start; the outcome is read from the easy handle before that handle is closed. URLs
 * that were not begun in time keep their default outcome.
 */
#include "core/http_measure.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace larkspur {

namespace {

constexpr std::size_t k_head_bytes = 16;

// Must not be copied or moved once its options are set, because libcurl then holds the address of
// the object and of `errors`. It does not close `easy` itself; download_timed does.
struct Transfer {
    CURL* easy = nullptr;
    std::size_t index = 0;
    std::size_t max_body_bytes = 0;
    bool too_large = false;
    TimedDownload result;
    char errors[CURL_ERROR_SIZE] = {};
};

std::size_t count_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Subtracting from the bound cannot wrap, as the count so far is at most the bound. With a
    // bound of 1000 and 900 counted, a piece of 100 passes, while one of 101 ends the transfer and
    // leaves the count at 900.
    if (bytes > transfer.max_body_bytes - transfer.result.bytes) {
        transfer.too_large = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
    auto& head = transfer.result.head;
    // The head may fill over several calls: with 10 bytes kept, a piece of 50 adds 6.
    if (head.size() < k_head_bytes)
        head.append(data, std::min(bytes, k_head_bytes - head.size()));
    transfer.result.bytes += bytes;
    return bytes;
}

bool set_options(Transfer& transfer, const std::string& url, std::chrono::milliseconds limit)
{
    CURL* curl = transfer.easy;
    // libcurl takes a timeout of 0 for no limit at all, so a remaining time of 0 or less becomes 1
    // ms.
    const auto ms = static_cast<long>(std::max<std::int64_t>(limit.count(), 1));
    return curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
           // The bytes as served: a database is measured as the file pacman would store.
           curl_easy_setopt(curl, CURLOPT_USERAGENT, "larkspur-backend") == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.errors) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, count_body) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
}

bool is_tls_failure(CURLcode code)
{
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return true;
    default: return false;
    }
}

// Must run before the easy handle is closed, since the time and the status are read from it.
void record_end(Transfer& transfer, CURLcode code)
{
    auto& result = transfer.result;
    curl_off_t total_us = 0;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_TOTAL_TIME_T, &total_us) == CURLE_OK)
        result.seconds = static_cast<double>(total_us) / 1e6;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &result.status);
    if (code == CURLE_OK) {
        result.outcome = TimedDownload::Outcome::done;
        return;
    }
    // The buffer has the details of this transfer; the general text for the code serves when
    // libcurl left it empty.
    result.error = transfer.errors[0] != '\0' ? transfer.errors : curl_easy_strerror(code);
    // Tested first: count_body's refusal reaches here as CURLE_WRITE_ERROR, which would otherwise
    // count as `failed`.
    if (transfer.too_large)
        result.outcome = TimedDownload::Outcome::too_large;
    else if (code == CURLE_OPERATION_TIMEDOUT)
        result.outcome = TimedDownload::Outcome::timed_out;
    else if (is_tls_failure(code))
        result.outcome = TimedDownload::Outcome::tls_failed;
    else
        result.outcome = TimedDownload::Outcome::failed;
}

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

} // namespace

Result<std::vector<TimedDownload>> download_timed(const TimedDownloads& request)
{
    static std::once_flag initialised;
    // call_once keeps threads that make their first call together from running the global setup
    // twice.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi)
        return fail("libcurl could not start its transfers");

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + request.deadline;
    // With 0 the loop would find nothing running and end at once, every URL left not_started.
    const std::size_t parallel = std::max<std::size_t>(request.parallel, 1);
    std::vector<std::unique_ptr<Transfer>> transfers(request.urls.size());
    std::vector<Transfer*> running;
    std::size_t next = 0;

    // The handle leaves the multi handle before it is closed, the order libcurl requires. The
    // Transfer itself survives in `transfers`, so its result can still be read.
    const auto finish = [&](Transfer* transfer) {
        curl_multi_remove_handle(multi.get(), transfer->easy);
        curl_easy_cleanup(transfer->easy);
        transfer->easy = nullptr;
        std::erase(running, transfer);
    };
    Result<> started;
    const auto start_more = [&] {
        // `next` moves on only when libcurl took the transfer. After the deadline nothing new
        // starts, and the remaining slots of `transfers` stay null.
        while (running.size() < parallel && next < request.urls.size() && Clock::now() < deadline) {
            auto transfer = std::make_unique<Transfer>();
            transfer->index = next;
            transfer->max_body_bytes = request.max_body_bytes;
            transfer->easy = curl_easy_init();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (transfer->easy == nullptr ||
                !set_options(*transfer, request.urls[next], std::min(request.per_transfer, left)) ||
                curl_multi_add_handle(multi.get(), transfer->easy) != CURLM_OK) {
                if (transfer->easy != nullptr)
                    curl_easy_cleanup(transfer->easy);
                started = fail("libcurl refused a transfer");
                return;
            }
            // `running` only borrows the pointer; `transfers` owns the object, at the URL's index,
            // so results keep the request's order whichever transfer ends first.
            running.push_back(transfer.get());
            transfers[next++] = std::move(transfer);
        }
    };

    for (;;) {
        start_more();
        if (!started)
            break;
        // Nothing runs right after start_more only when the URLs are used up or the deadline has
        // passed.
        if (running.empty())
            break;
        int still_running = 0;
        curl_multi_perform(multi.get(), &still_running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            const auto found = std::ranges::find(running, message->easy_handle, &Transfer::easy);
            if (found == running.end())
                continue;
            // The pointer and the result code are taken before finish, because removing the handle
            // invalidates `message`.
            Transfer* transfer = *found;
            record_end(*transfer, message->data.result);
            finish(transfer);
        }
        if (Clock::now() >= deadline) {
            // libcurl has not reported an end for these, so the code is supplied here, and the
            // text record_end chose is then replaced.
            while (!running.empty()) {
                Transfer* transfer = running.back();
                record_end(*transfer, CURLE_OPERATION_TIMEDOUT);
                transfer->result.error = "the time limit of the whole measurement passed";
                finish(transfer);
            }
            break;
        }
        if (!running.empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Sleeps until there is activity, but at most 100 ms, and less near the deadline: 8000
            // ms left gives 100, 30 ms gives 30. The lower bound of 1 keeps a remainder under a
            // millisecond from becoming a busy loop.
            const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 100));
            curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
        }
    }
    // After a failed start other transfers may still be open; their handles must be closed before
    // `multi` is destroyed.
    while (!running.empty())
        finish(running.back());
    if (!started)
        return std::unexpected(std::move(started.error()));

    std::vector<TimedDownload> results(request.urls.size());
    // A null slot was never started and keeps the defaults of TimedDownload, among them
    // not_started.
    for (std::size_t i = 0; i < transfers.size(); ++i)
        if (transfers[i])
            results[i] = std::move(transfers[i]->result);
    return results;
}

} // namespace larkspur
