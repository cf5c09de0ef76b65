#include "domain/run_log.hpp"

#include "core/file_io.hpp"
#include "core/json_read.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace larkspur {

namespace fs = std::filesystem;

namespace {

// Past this many, malformed lines are only counted: a log that is garbage throughout must not
// make a reply of its own size.
constexpr std::size_t k_max_line_warnings = 20;

// Creates the missing directories above `file`, each with mode 0755.
Result<> make_parent_directories(const fs::path& file)
{
    std::vector<fs::path> missing;
    for (fs::path dir = file.parent_path(); !dir.empty() && dir != dir.root_path();
         dir = dir.parent_path()) {
        struct stat info {};
        if (::stat(dir.c_str(), &info) == 0)
            break;
        missing.push_back(dir);
    }
    for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
        // Another run may create it at the same moment.
        if (::mkdir(dir->c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(errno_error("creating directory " + dir->string(), errno));
        if (::chmod(dir->c_str(), 0755) != 0)
            return std::unexpected(errno_error("setting the mode of " + dir->string(), errno));
    }
    return {};
}

// Opens the log for appending, creating it with mode 0644 when it does not exist. An existing
// log keeps its mode: the administrator may have chosen another.
Result<FileDescriptor> open_log(const fs::path& path)
{
    // Read as well: the last byte tells whether the previous record was finished.
    const int flags = O_RDWR | O_APPEND | O_CLOEXEC;
    FileDescriptor created(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644));
    if (created.is_open()) {
        if (::fchmod(created.get(), 0644) != 0)
            return std::unexpected(errno_error("setting the mode of " + path.string(), errno));
        return created;
    }
    if (errno != EEXIST)
        return std::unexpected(errno_error("opening " + path.string(), errno));
    FileDescriptor existing(::open(path.c_str(), flags | O_NONBLOCK));
    if (!existing.is_open())
        return std::unexpected(errno_error("opening " + path.string(), errno));
    // A FIFO or a device there would take the record and keep none, or block.
    if (const int refused = regular_file_check(existing.get()); refused != 0)
        return std::unexpected(errno_error("opening " + path.string(), refused));
    if (::fcntl(existing.get(), F_SETFL, O_APPEND) != 0)
        return std::unexpected(errno_error("opening " + path.string(), errno));
    return existing;
}

bool ends_unfinished(int fd, off_t size)
{
    char last = '\n';
    return size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

// One line of the log. `error` and `details` may be missing (null and no lines); the other
// five keys must be there. Keys the reader does not know are ignored.
Result<ScheduledRunEntry> parse_entry(std::string_view line)
{
    boost::system::error_code ec;
    const boost::json::value document = boost::json::parse(line, ec);
    if (ec)
        return fail("invalid JSON: " + ec.message());
    if (!document.is_object())
        return fail("expected a JSON object");
    ScheduledRunEntry entry;
    if (auto read =
            json::read_described(document.as_object(), entry, json::MissingKeys::only_optional);
        !read)
        return std::unexpected(std::move(read.error()));
    return entry;
}

bool is_blank(std::string_view line)
{
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

} // namespace

Result<> append_run_record(const fs::path& path, std::string_view line)
{
    if (line.empty())
        return fail("refusing to append an empty run record");
    if (line.find('\n') != std::string_view::npos)
        return fail("refusing to append a run record that spans lines");
    const std::string context = "appending to the scheduled-run log " + path.string();
    if (auto made = make_parent_directories(path); !made)
        return std::unexpected(std::move(made.error()).with_context(context));
    auto file = open_log(path);
    if (!file)
        return std::unexpected(std::move(file.error()).with_context(context));

    int locked;
    while ((locked = ::flock(file->get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0)
        return std::unexpected(errno_error(context + ": locking", errno));
    // The lock goes with the descriptor, when `file` closes it.
    struct stat info {};
    if (::fstat(file->get(), &info) != 0)
        return std::unexpected(errno_error(context + ": reading its size", errno));

    std::string record;
    record.reserve(line.size() + 2);
    if (ends_unfinished(file->get(), info.st_size))
        record.push_back('\n');
    record.append(line).push_back('\n');
    auto written = write_all(file->get(), record, "writing");
    if (written && ::fsync(file->get()) != 0)
        written = std::unexpected(errno_error("syncing", errno));
    if (!written) {
        // Cut off what part of the record went in, so that the log holds whole lines only.
        (void)::ftruncate(file->get(), info.st_size);
        return std::unexpected(std::move(written.error()).with_context(context));
    }
    return {};
}

Result<RunLog> read_run_log(const fs::path& path)
{
    const std::string name = "scheduled-run log '" + path.string() + "'";
    auto contents = read_file(path, k_max_run_log_bytes);
    if (!contents) {
        if (contents.error() == ENOENT)
            return RunLog{};
        return std::unexpected(errno_error("reading " + name, contents.error()));
    }
    RunLog log;
    std::size_t malformed = 0;
    std::string_view rest = *contents;
    for (std::size_t number = 1; !rest.empty(); ++number) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (is_blank(line))
            continue;
        auto entry = parse_entry(line);
        if (entry) {
            log.runs.push_back(std::move(*entry));
            continue;
        }
        if (++malformed <= k_max_line_warnings)
            log.warnings.push_back(name + ", line " + std::to_string(number) + ": " +
                                   entry.error().message + "; line skipped");
    }
    if (malformed > k_max_line_warnings)
        log.warnings.push_back(name + ": " + std::to_string(malformed - k_max_line_warnings) +
                               " more malformed lines skipped");
    return log;
}

} // namespace larkspur
