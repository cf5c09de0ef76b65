#include "advisories.hpp"

#include "alpm/handle.hpp"
#include "domain/advisories.hpp"
#include "domain/security_tracker.hpp"
#include "protocol/output.hpp"

namespace larkspur {

Result<AdvisoriesResponse> security_advisories(const Settings& settings)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    auto tracker = load_security_tracker(settings);
    if (!tracker)
        return std::unexpected(std::move(tracker.error()));
    AdvisoryFindings findings = find_advisories(*handle, tracker->groups);
    AdvisoriesResponse response{.advisories = std::move(findings.advisories),
                                .fetched = std::move(tracker->fetched),
                                .warnings = std::move(findings.database_warnings)};
    for (auto* more : {&tracker->warnings, &findings.warnings})
        response.warnings.insert(response.warnings.end(), std::make_move_iterator(more->begin()),
                                 std::make_move_iterator(more->end()));
    return response;
}

Result<> run_advisories(const Operands& /*operands*/)
{
    return with_settings(
        [](const Settings& settings) { return write_document(security_advisories(settings)); });
}

} // namespace larkspur
