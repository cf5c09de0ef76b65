#include "advisories.hpp"

#include "alpm/handle.hpp"
#include "domain/advisories.hpp"
#include "domain/security_tracker.hpp"
#include "protocol/output.hpp"

#include <future>

namespace larkspur {

Result<AdvisoriesResponse> security_advisories(const Settings& settings)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // The tracker (its request, the copy and their reading) on a thread of its own, while the
    // installed packages and the sync databases are read.
    auto pending =
        std::async(std::launch::async, [&settings] { return load_security_tracker(settings); });
    const AdvisoryTargets targets = read_advisory_targets(*handle);
    auto tracker = pending.get();
    if (!tracker)
        return std::unexpected(std::move(tracker.error()));
    AdvisoryFindings findings = find_advisories(*handle, targets, tracker->groups);
    return advisories_answer(std::move(findings), std::move(*tracker));
}

Result<> run_advisories(const Operands& /*operands*/)
{
    return with_settings(
        [](const Settings& settings) { return write_document(security_advisories(settings)); });
}

} // namespace larkspur
