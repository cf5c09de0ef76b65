#pragma once

// The front's side of larkspur-backend-fetch (src/front/fetch_main.cpp): the helper started at
// once, from beside the front or the full program's directory (found as the full program is:
// /proc/self/exe, never PATH), and its report read once it exits.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace larkspur::front {

// What the helper found, as its report says.
struct TrackerFetchReport {
    bool not_modified = false; // else the copy was replaced
    std::string body_sha256;   // of the copy's body the report is about
    std::string etag;          // the validators sent (not_modified only)
    std::string last_modified;
};

// One run of the helper: ended (SIGTERM) and waited for if it is dropped before wait().
class TrackerFetch {
public:
    TrackerFetch(pid_t pid, int report_fd) : m_pid(pid), m_report_fd(report_fd) {}
    TrackerFetch(TrackerFetch&& other) noexcept;
    TrackerFetch& operator=(TrackerFetch&&) = delete;
    ~TrackerFetch();

    // The report, once the helper has exited; none when it failed in any way.
    std::optional<TrackerFetchReport> wait();

private:
    pid_t m_pid;
    int m_report_fd;
};

// Starts the helper on `url`, the copy `file` and the time limit; none when it cannot start.
std::optional<TrackerFetch> start_tracker_fetch(std::string_view url,
                                                const std::filesystem::path& file,
                                                std::int64_t timeout_seconds);

} // namespace larkspur::front
