#include "commands/scheduled.hpp"

#include "core/file_io.hpp"
#include "core/json_read.hpp"
#include "protocol/output.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace larkspur::handlers::scheduled {

namespace {

// Past this many, malformed lines are only counted: a log that is garbage throughout must not
// make a reply of its own size.
constexpr std::size_t k_max_line_warnings = 20;

using json::read_value;

Result<> read_value(const boost::json::value& value, bool& out)
{
    if (!value.is_bool())
        return fail("expected true or false");
    out = value.as_bool();
    return {};
}

Result<> read_value(const boost::json::value& value, std::size_t& out)
{
    if (value.is_uint64())
        out = value.as_uint64();
    else if (value.is_int64() && value.as_int64() >= 0)
        out = static_cast<std::size_t>(value.as_int64());
    else
        return fail("expected a count");
    return {};
}

Result<> read_value(const boost::json::value& value, std::optional<std::string>& out)
{
    if (value.is_null()) {
        out.reset();
        return {};
    }
    if (!value.is_string())
        return fail("expected a string or null");
    out = value.as_string().c_str();
    return {};
}

// One line of the log. `error` and `details` may be missing (null and no lines); the other
// five keys must be there. Keys the reader does not know are ignored.
Result<LogEntry> parse_entry(std::string_view line)
{
    boost::system::error_code ec;
    const boost::json::value document = boost::json::parse(line, ec);
    if (ec)
        return fail("invalid JSON: " + ec.message());
    if (!document.is_object())
        return fail("expected a JSON object");
    const auto& object = document.as_object();
    LogEntry entry;
    const auto field = [&](std::string_view key, auto& out, bool required) -> Result<> {
        const auto* value = object.if_contains(key);
        if (value == nullptr) {
            if (required)
                return fail("key '" + std::string(key) + "' is missing");
            return {};
        }
        if (auto read = read_value(*value, out); !read)
            return std::unexpected(
                std::move(read.error()).with_context("key '" + std::string(key) + "'"));
        return {};
    };
    for (auto read : {field("timestamp", entry.timestamp, true), field("mode", entry.mode, true),
                      field("success", entry.success, true),
                      field("packages_checked", entry.packages_checked, true),
                      field("packages_upgraded", entry.packages_upgraded, true),
                      field("error", entry.error, false), field("details", entry.details, false)})
        if (!read)
            return std::unexpected(std::move(read.error()));
    return entry;
}

bool is_blank(std::string_view line)
{
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

} // namespace

Result<RunLog> read_run_log(const std::filesystem::path& path)
{
    const std::string name = "scheduled-run log '" + path.string() + "'";
    auto contents = read_file(path);
    if (!contents) {
        if (contents.error() == ENOENT)
            return RunLog{};
        return fail("reading " + name + ": " + std::strerror(contents.error()));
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
            log.entries.push_back(std::move(*entry));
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

} // namespace larkspur::handlers::scheduled

namespace larkspur {

Result<ScheduledRunsResponse> scheduled_runs(const Settings& settings, std::uint64_t offset,
                                             std::uint64_t limit)
{
    auto log = handlers::scheduled::read_run_log(settings.scheduled_log);
    if (!log)
        return std::unexpected(std::move(log.error()));

    std::vector<ScheduledRunEntry> runs;
    runs.reserve(log->entries.size());
    for (auto& stored : log->entries) {
        runs.push_back(ScheduledRunEntry{
            .timestamp = std::move(stored.timestamp),
            .mode = std::move(stored.mode),
            .success = stored.success,
            .packages_checked = stored.packages_checked,
            .packages_upgraded = stored.packages_upgraded,
            .error = std::move(stored.error),
            .details = std::move(stored.details),
        });
    }
    // The log is appended to: its last line is the newest run.
    std::reverse(runs.begin(), runs.end());

    ScheduledRunsResponse response;
    response.total = runs.size();
    if (offset < runs.size()) {
        const auto first = runs.begin() + static_cast<std::ptrdiff_t>(offset);
        const auto count = std::min<std::uint64_t>(limit, runs.size() - offset);
        response.runs.assign(std::make_move_iterator(first),
                             std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
    }
    response.warnings = std::move(log->warnings);
    return response;
}

Result<> list_scheduled_runs(const Settings& settings, std::uint64_t offset, std::uint64_t limit)
{
    auto response = scheduled_runs(settings, offset, limit);
    if (!response)
        return std::unexpected(std::move(response.error()));
    return write_document(*response);
}

} // namespace larkspur
