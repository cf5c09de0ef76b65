#include "orphans.hpp"

#include "alpm/courses.hpp"
#include "config/settings_file.hpp"
#include "core/text.hpp"
#include "domain/orphans.hpp"
#include "domain/package_records.hpp"
#include "protocol/output.hpp"

#include <cstddef>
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

std::vector<std::string> orphan_names_all_rounds(const AlpmHandle& handle)
{
    const std::vector<LocalPackage> installed =
        local_packages_of(alpm_db_get_pkgcache(handle.local_db()));
    std::vector<bool> gone(installed.size(), false);
    // One round is the orphan test over what the rounds before left installed.
    for (bool found = true; found;) {
        found = false;
        std::vector<LocalPackage> remaining;
        std::vector<std::size_t> position;
        for (std::size_t i = 0; i < installed.size(); ++i)
            if (!gone[i]) {
                remaining.push_back(installed[i]);
                position.push_back(i);
            }
        const OrphanTest is_orphan(remaining);
        for (std::size_t i = 0; i < remaining.size(); ++i)
            if (is_orphan(remaining[i])) {
                gone[position[i]] = true;
                found = true;
            }
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < installed.size(); ++i)
        if (gone[i])
            names.emplace_back(installed[i].name);
    return names;
}

namespace {

// The orphans of one round, or of all of them.
std::vector<std::string> orphans_to_remove(const AlpmHandle& handle, OrphanRounds rounds)
{
    return rounds == OrphanRounds::all ? orphan_names_all_rounds(handle) : orphan_names(handle);
}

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

Result<std::string> orphan_removal_stream(const Settings& settings, OrphanRounds rounds,
                                          const std::optional<std::string>& confirmed)
{
    std::vector<std::string> names;
    const auto plan = [&](const AlpmHandle& handle) -> Result<Planned> {
        names = orphans_to_remove(handle, rounds);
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

constexpr std::string_view k_all_rounds = "all";

} // namespace

Result<> run_remove_orphans(const Operands& operands)
{
    // "all" comes before the plan; without it, the plan is the first operand and the only one.
    const bool all = operands.at(2) == k_all_rounds;
    if (!all)
        if (auto taken = operands.refuse_beyond(1); !taken)
            return taken;
    const auto rounds = all ? OrphanRounds::all : OrphanRounds::one;
    const auto confirmed = operands.plan(all ? 3 : 2);
    if (!confirmed)
        return std::unexpected(std::move(confirmed.error()));
    return with_settings([&](const Settings& settings) {
        return streamed([&] { return orphan_removal_stream(settings, rounds, *confirmed); });
    });
}

Result<PreflightResponse> orphan_removal_preflight(const Settings& settings, OrphanRounds rounds)
{
    std::vector<std::string> names;
    // With no orphans the empty transaction is prepared all the same: its document lists
    // nothing, and its plan is the one remove-orphans finds when there is nothing to remove.
    return preflight_plan(settings, [&](const AlpmHandle& handle) -> Result<TransactionPlan> {
        names = orphans_to_remove(handle, rounds);
        return orphan_removal_plan(names);
    });
}

Result<> run_preflight_remove_orphans(const Operands& operands)
{
    const auto word = operands.optional_text(2);
    if (word && *word != k_all_rounds)
        return fail_usage("invalid operand '" + *word + "': the one word taken here is \"all\"");
    const auto rounds = word ? OrphanRounds::all : OrphanRounds::one;
    return with_settings([rounds](const Settings& settings) {
        return write_document(orphan_removal_preflight(settings, rounds));
    });
}

} // namespace larkspur
