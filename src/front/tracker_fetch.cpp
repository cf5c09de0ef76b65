/*
 * Runs the helper as a child process with its standard output on a pipe, and turns what it writes
 * there into a report. start_tracker_fetch returns without waiting, handing over an object that
 * owns the child's pid and the pipe's read end. wait(), meant to be called once, reads to end of
 * file, reaps the child and only then parses, so a report counts only with exit status 0. In
 * either member -1 means nothing is left to release.
 */
#include "front/tracker_fetch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <utility>
#include <vector>

#ifndef LARKSPUR_FULL_PROGRAM_FROM_BINDIR
#error "LARKSPUR_FULL_PROGRAM_FROM_BINDIR: the full program's path relative to the installed front"
#endif

namespace larkspur::front {

namespace {

constexpr const char* k_fetch_program = "larkspur-backend-fetch";
// Far more than a report: one that is longer is not the helper's.
constexpr std::size_t k_max_report_bytes = 4096;

// Empty lines are kept, so a missing value still holds its place: "not-modified\nabc\n\n\n" gives
// four lines, the last two empty. An unfinished last line discards the whole text.
std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return {}; // a report ends with its line feed
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<TrackerFetchReport> report_of(std::string_view text)
{
    const std::vector<std::string> lines = lines_of(text);
    if (lines.size() == 4 && lines[0] == "not-modified")
        return TrackerFetchReport{.not_modified = true,
                                  .body_sha256 = lines[1],
                                  .etag = lines[2],
                                  .last_modified = lines[3]};
    if (lines.size() == 2 && lines[0] == "replaced")
        return TrackerFetchReport{.not_modified = false, .body_sha256 = lines[1]};
    return std::nullopt;
}

} // namespace

// The source is left with -1 in both members, so its destructor neither closes the pipe nor
// signals the child that now belongs to the new object.
TrackerFetch::TrackerFetch(TrackerFetch&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_report_fd(std::exchange(other.m_report_fd, -1))
{
}

TrackerFetch::~TrackerFetch()
{
    if (m_report_fd >= 0)
        ::close(m_report_fd);
    // The test also keeps -1 away from kill(), where it would mean every process this user may
    // signal.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::optional<TrackerFetchReport> TrackerFetch::wait()
{
    std::string text;
    std::array<char, 512> buffer{};
    bool too_long = false;
    for (;;) {
        const ssize_t got = ::read(m_report_fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
        // Tested after the append, so the text can reach 4096 + 512 = 4608 bytes before reading
        // stops.
        if (text.size() > k_max_report_bytes) {
            too_long = true;
            break;
        }
    }
    ::close(std::exchange(m_report_fd, -1));
    // Without the signal, waitpid below would last as long as a helper that keeps running.
    if (too_long)
        ::kill(m_pid, SIGTERM);
    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // Cleared before any return: once reaped, the pid may be reused, and the destructor must not
    // signal it.
    m_pid = -1;
    if (waited < 0 || too_long || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return report_of(text);
}

std::optional<TrackerFetch> start_tracker_fetch(std::string_view url,
                                                const std::filesystem::path& file,
                                                std::int64_t timeout_seconds)
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    const std::filesystem::path directory = self.parent_path();
    const std::filesystem::path candidates[] = {
        directory / k_fetch_program,
        (directory / LARKSPUR_FULL_PROGRAM_FROM_BINDIR / k_fetch_program).lexically_normal(),
    };
    const std::string url_text(url);
    const std::string timeout_text = std::to_string(timeout_seconds);
    // The helper ends itself with the front (PR_SET_PDEATHSIG), and exits at once when this
    // process is no longer its parent by then.
    const std::string parent_text = std::to_string(::getpid());
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::nullopt;
    // Standard input from /dev/null, standard output the report's pipe, nothing else of ours.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const char* argv[] = {k_fetch_program,      url_text.c_str(),    file.c_str(),
                          timeout_text.c_str(), parent_text.c_str(), nullptr};
    pid_t pid = -1;
    int spawned = ENOENT;
    for (const auto& candidate : candidates) {
        spawned = ::posix_spawn(&pid, candidate.c_str(), &actions, nullptr,
                                const_cast<char* const*>(argv), environ);
        // Only a missing file leads to the second candidate; success (0) or another error, such as
        // EACCES, ends the search.
        if (spawned != ENOENT)
            break;
    }
    // The parent's write end is closed next, since read() in wait() sees end of file only when no
    // copy of it remains open.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }
    return TrackerFetch(pid, pipe_fds[0]);
}

} // namespace larkspur::front
