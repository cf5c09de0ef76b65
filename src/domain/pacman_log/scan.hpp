#pragma once

// Reading a pacman log file: one scan of the whole file for the lines that matter to the
// history (several threads at once on a large file), optionally grouped by transaction, and
// the lines of one page read back afterwards. The file is only read.

#include "core/error.hpp"
#include "core/file_io.hpp"
#include "domain/pacman_log/groups.hpp"
#include "domain/pacman_log/line.hpp"
#include "protocol/models.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace larkspur::pacman_log {

// The events of the whole file, in file order, as the readers left them: one run per part.
class Events {
public:
    explicit Events(std::vector<std::vector<Event>> runs) : m_runs(std::move(runs))
    {
        for (const auto& run : m_runs) {
            m_starts.push_back(m_size);
            m_size += run.size();
        }
    }

    std::size_t size() const { return m_size; }

    const Event& operator[](std::size_t i) const
    {
        const auto run = static_cast<std::size_t>(
            std::upper_bound(m_starts.begin(), m_starts.end(), i) - m_starts.begin() - 1);
        return m_runs[run][i - m_starts[run]];
    }

    template <class Visit> void for_each(Visit visit) const
    {
        std::size_t i = 0;
        for (const auto& run : m_runs)
            for (const Event& event : run)
                visit(i++, event);
    }

private:
    std::vector<std::vector<Event>> m_runs;
    std::vector<std::size_t> m_starts;
    std::size_t m_size = 0;
};

// The most of a pacman log that is read: some fifty years of a busy system's log. A larger one
// is refused (EFBIG), and one that grows past it while it is read is read up to it.
inline constexpr std::uint64_t k_max_log_bytes = std::uint64_t{1} << 30;

enum class Grouping { no, yes };

// The open log and what its scan found; `groups` only when they were asked for.
struct OpenLog {
    FileDescriptor fd;
    Events events;
    std::vector<GroupSpan> groups;
};

// "reading pacman log 'FILE'", the context of every error about the log at `log_file`.
std::string log_context(const std::filesystem::path& log_file);

// Opens the log at `log_file` and scans it. Lines that are no package action, transaction or
// command line are passed over, damaged or not. An action counts only where its tag fits the
// log's generation: [ALPM] in a log with transaction lines (pacman 4.2 and later), [PACMAN] or
// none before the log's first transaction line (pacman before 4.2). Only a file that cannot be
// read (not a regular file, larger than k_max_log_bytes) is an error, under log_context.
Result<OpenLog> open_log(const std::filesystem::path& log_file, Grouping grouping);

// Reads the lines of one page back from the file. Lines asked for in file order are served
// from one window read ahead.
class LineFetcher {
public:
    explicit LineFetcher(int fd) : m_fd(fd) {}

    // The line at `ref`, which the scan found to be of kind `kind`; should it say something
    // else now, the file changed under the reader and that is the error.
    Result<LogLine> line(LineRef ref, LineKind kind);

    // The package action at `ref`, as the reply shows it.
    Result<LogEntry> entry(LineRef ref);

private:
    int m_fd;
    std::vector<char> m_window;
    std::uint64_t m_start = 0;
    std::size_t m_size = 0;
};

} // namespace larkspur::pacman_log
