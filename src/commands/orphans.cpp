/*
 * Lists the orphaned packages, removes them, and previews that removal. The listing pairs each
 * orphan with its repository, while removal and preview share orphan_names and
 * orphan_removal_plan, so both choose their targets by the same test. Those two pass a callback
 * that computes the names from the handle it is given, and keep the names in a local variable that
 * the plan refers to.
 */
#include "orphans.hpp"

#include "alpm/courses.hpp"
#include "config/settings_file.hpp"
#include "core/text.hpp"
#include "domain/orphans.hpp"
#include "domain/package_records.hpp"
#include "protocol/output.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspur {

Result<OrphanListResponse> orphan_listing(const Settings& settings, SyncReader reader)
{
    // The orphans are found while the repository names are read; the names are needed only
    // for the orphans' records.
    std::vector<const LocalPackage*> orphans;
    // `orphans` holds pointers to packages, not copies, so the packages must stay where they are
    // until orphan_answer has run.
    const auto find_orphans = [&](const std::vector<LocalPackage>& installed) {
        orphans = orphans_of(installed);
    };
    auto opened = open_installed_with_repos(settings, reader, Dependencies::read, find_orphans);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    const RepoMap& repo_map = *opened->index.map;
    // Null stands for a package found in no repository; otherwise the pointer is to the map's own
    // string, which `opened` keeps alive.
    return orphan_answer(orphans, [&](std::string_view name) -> const std::string* {
        const auto found = repo_map.find(name);
        return found == repo_map.end() ? nullptr : found->second.get();
    });
}

Result<> run_list_orphans(const Operands& /*operands*/)
{
    return with_settings(
        [](const Settings& settings) { return write_document(orphan_listing(settings)); });
}

std::vector<std::string> orphan_names(const AlpmHandle& handle)
{
    std::vector<std::string> names;
    const std::vector<LocalPackage> installed =
        local_packages_of(alpm_db_get_pkgcache(handle.local_db()));
    // Built once from the whole installed list, then asked about each package in it.
    const OrphanTest is_orphan(installed);
    for (const LocalPackage& package : installed)
        if (is_orphan(package))
            names.emplace_back(package.name);
    return names;
}

namespace {

// Removes exactly `names`, which the caller keeps alive: names, not packages, as the
// transaction changes the local database under the list.
TransactionPlan orphan_removal_plan(const std::vector<std::string>& names)
{
    return TransactionPlan{.add_targets = [&names](alpm_handle_t* raw) -> Result<> {
        for (const auto& name : names) {
            alpm_pkg_t* package = alpm_db_get_pkg(alpm_get_localdb(raw), name.c_str());
            // A name no longer installed counts as a failure, and the first failure ends the
            // adding. alpm_remove_pkg only puts the package on the transaction's list; nothing is
            // deleted until the commit.
            if (package == nullptr || alpm_remove_pkg(raw, package) != 0)
                return std::unexpected(alpm_failure(raw, "adding orphan '" + name + "'"));
        }
        return {};
    }};
}

Result<std::string> orphan_removal_stream(const Settings& settings,
                                          const std::optional<std::string>& confirmed)
{
    // Outside both callbacks because they share it: `plan` fills it, the returned plan refers to
    // it, and `closing` reads it for the message.
    std::vector<std::string> names;
    const auto plan = [&](const AlpmHandle& handle) -> Result<Planned> {
        names = orphan_names(handle);
        // Text in place of a plan: there is nothing to put in a transaction.
        if (names.empty())
            return "there are no orphans to remove";
        return orphan_removal_plan(names);
    };
    const auto closing = [&](const TransactionSummary& /*summary*/) {
        std::string message = "removed " + count_of(names.size(), "orphan", "orphans") + ":";
        for (const auto& name : names)
            message += " " + name;
        return message;
    };
    return run_plan(settings, plan, closing, confirmed);
}

} // namespace

Result<> run_remove_orphans(const Operands& operands)
{
    // A malformed plan operand ends the command before the settings are opened.
    const auto confirmed = operands.plan(2);
    if (!confirmed)
        return std::unexpected(std::move(confirmed.error()));
    return with_settings([&](const Settings& settings) {
        return streamed([&] { return orphan_removal_stream(settings, *confirmed); });
    });
}

Result<PreflightResponse> orphan_removal_preflight(const Settings& settings)
{
    std::vector<std::string> names;
    // With no orphans the empty transaction is prepared all the same: its document lists
    // nothing, and its plan is the one remove-orphans finds when there is nothing to remove.
    return preflight_plan(settings, Release::at_once,
                          [&](const AlpmHandle& handle) -> Result<TransactionPlan> {
                              // Assigned to the outer variable, since the plan keeps a reference
                              // and a list local to this callback would be gone when the targets
                              // are added.
                              names = orphan_names(handle);
                              return orphan_removal_plan(names);
                          });
}

Result<> run_preflight_remove_orphans(const Operands& /*operands*/)
{
    return with_settings([](const Settings& settings) {
        return write_document(orphan_removal_preflight(settings));
    });
}

} // namespace larkspur
