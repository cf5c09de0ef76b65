/*
 * Carries out the commands that refresh the sync databases, upgrade the system, prefetch an
 * upgrade and preview one. The run_ functions that take operands read them first, so a bad operand
 * is returned before with_settings is called. The work then runs inside streamed, or for the
 * preview inside write_document. upgrade_stream and upgrade_preflight form their plan in the same
 * way, and a change to one has to be made in the other, or the preview no longer matches the
 * upgrade.
 */
#include "upgrade.hpp"

#include "alpm/courses.hpp"
#include "alpm/handle.hpp"
#include "core/text.hpp"
#include "domain/prefetch.hpp"
#include "domain/system_upgrade.hpp"
#include "protocol/output.hpp"

#include <optional>
#include <utility>

namespace larkspur {

namespace {

Result<std::string> refresh_stream(const Settings& settings, bool force)
{
    auto handle = open_system_handle(settings);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    if (auto refreshed = refresh_databases(*handle, force); !refreshed)
        return std::unexpected(std::move(refreshed.error()));
    // Counts the sync databases of the handle, not the ones that had to be downloaded.
    const std::string databases =
        count_of(alpm_list_count(handle->sync_dbs()), "sync database", "sync databases");
    return force ? "downloaded " + databases + " again" : "refreshed " + databases;
}

Result<std::string> upgrade_stream(const Settings& settings, const std::vector<std::string>& ignore,
                                   const std::optional<std::string>& confirmed)
{
    return run_plan(
        settings,
        [&](const AlpmHandle& handle) -> Result<TransactionPlan> {
            // The ignored packages are set on the handle before the plan is returned; if that
            // fails there is no plan.
            if (auto ignored = ignore_packages(handle, ignore); !ignored)
                return std::unexpected(std::move(ignored.error()));
            return TransactionPlan{.add_targets = system_upgrade_targets()};
        },
        upgrade_message, confirmed);
}

} // namespace

Result<> run_sync_database(const Operands& operands)
{
    const bool force = operands.flag(2);
    return with_settings([&](const Settings& settings) {
        return streamed([&] { return refresh_stream(settings, force); });
    });
}

Result<> run_upgrade(const Operands& operands)
{
    const auto ignore = operands.ignore_list(2);
    if (!ignore)
        return std::unexpected(ignore.error());
    // Two layers: the Result tells whether the operand could be read, the optional inside it
    // whether there is a confirmed plan. upgrade_stream gets the optional.
    const auto confirmed = operands.plan(3);
    if (!confirmed)
        return std::unexpected(std::move(confirmed.error()));
    return with_settings([&](const Settings& settings) {
        return streamed([&] { return upgrade_stream(settings, *ignore, *confirmed); });
    });
}

Result<> run_prefetch_upgrade(const Operands& /*operands*/)
{
    return with_settings([](const Settings& settings) {
        // The return type is spelled out because the two return statements have different types,
        // from which none could be deduced.
        return streamed([&]() -> Result<std::string> {
            auto summary = prefetch_upgrade(settings);
            if (!summary)
                return std::unexpected(std::move(summary.error()));
            return prefetch_message(*summary);
        });
    });
}

Result<PreflightResponse> upgrade_preflight(const Settings& settings,
                                            const std::vector<std::string>& ignore)
{
    return preflight_plan(settings, [&](const AlpmHandle& handle) -> Result<TransactionPlan> {
        if (auto ignored = ignore_packages(handle, ignore); !ignored)
            return std::unexpected(std::move(ignored.error()));
        return TransactionPlan{.add_targets = system_upgrade_targets()};
    });
}

Result<> run_preflight_upgrade(const Operands& operands)
{
    const auto ignore = operands.ignore_list(2);
    if (!ignore)
        return std::unexpected(ignore.error());
    return with_settings([&](const Settings& settings) {
        // The Result is handed over whole, so write_document receives a failure as well as a
        // response.
        return write_document(upgrade_preflight(settings, *ignore));
    });
}

} // namespace larkspur
