#include "commands/scheduled.hpp"

#include "domain/run_log.hpp"
#include "protocol/output.hpp"
#include "protocol/paging.hpp"

#include <algorithm>
#include <utility>

namespace larkspur {

Result<ScheduledRunsResponse> scheduled_runs(const Settings& settings, std::uint64_t offset,
                                             std::uint64_t limit)
{
    auto log = read_run_log(settings.scheduled_log);
    if (!log)
        return std::unexpected(std::move(log.error()));
    // The log is appended to: its last line is the newest run.
    std::reverse(log->runs.begin(), log->runs.end());
    ScheduledRunsResponse response;
    response.total = log->runs.size();
    response.runs = page_of(std::move(log->runs), offset, limit);
    response.warnings = std::move(log->warnings);
    return response;
}

Result<> run_scheduled_runs(const Operands& operands)
{
    const std::uint64_t offset = operands.count(2, 0);
    const std::uint64_t limit = operands.count(3, 50);
    if (auto valid = validate_pagination(offset, limit); !valid)
        return valid;
    return with_settings([&](const Settings& settings) {
        return write_document(scheduled_runs(settings, offset, limit));
    });
}

} // namespace larkspur
