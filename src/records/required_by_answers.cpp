#include "records/required_by_answers.hpp"

#include "records/orphan_answers.hpp"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>

namespace larkspur {

namespace {

using PackageIndex = std::size_t;

const LocalPackage* find_installed(const std::vector<LocalPackage>& installed,
                                   std::string_view name)
{
    const auto found = std::ranges::find(installed, name, &LocalPackage::name);
    return found == installed.end() ? nullptr : &*found;
}

// Calls each(dependent, optional) for every depends (optional false) and optdepends (optional
// true) entry of an installed package that a package of `needed` satisfies, once for each pair
// of entry and satisfying package.
template <class Each>
void for_each_dependent(const std::vector<LocalPackage>& installed,
                        const std::vector<PackageIndex>& needed, const Each& each)
{
    // The names the needed packages answer to, their own and their provisions', each with the
    // packages answering to it, every package once per name.
    std::unordered_map<std::string_view, std::vector<PackageIndex>> answering;
    for (const PackageIndex package : needed) {
        const auto add = [&](std::string_view name) {
            auto& packages = answering[name];
            if (packages.empty() || packages.back() != package)
                packages.push_back(package);
        };
        add(installed[package].name);
        for (const LocalDependency& provision : installed[package].provides)
            add(provision.name);
    }
    for (PackageIndex dependent = 0; dependent < installed.size(); ++dependent)
        for (const bool optional : {false, true})
            for (const LocalDependency& dependency :
                 optional ? installed[dependent].optdepends : installed[dependent].depends) {
                const auto found = answering.find(dependency.name);
                if (found == answering.end())
                    continue;
                for (const PackageIndex package : found->second)
                    if (meets_dependency(installed[package], dependency))
                        each(dependent, optional);
            }
}

} // namespace

Result<RequiredByQuery> required_by_operands(const Operands& operands)
{
    auto name = operands.package_name(2, "name");
    if (!name)
        return std::unexpected(std::move(name.error()));
    return RequiredByQuery{.name = std::move(*name), .max_depth = operands.count(3, 1)};
}

std::optional<RequiredByResponse> required_by_answer(const std::vector<LocalPackage>& installed,
                                                     const RequiredByQuery& query)
{
    const LocalPackage* found = find_installed(installed, query.name);
    if (found == nullptr)
        return std::nullopt;
    const PackageIndex package = static_cast<PackageIndex>(found - installed.data());
    constexpr std::size_t k_none = static_cast<std::size_t>(-1);
    // Where each package's entry is (as pushed: a depth is sorted only once it is complete),
    // and whether the walk goes on from it.
    std::vector<std::size_t> entry_of(installed.size(), k_none);
    std::vector<char> followed(installed.size(), 0);
    followed[package] = 1;
    RequiredByResponse response{.package = query.name, .required_by = {}};
    std::vector<RequiredByEntry>& entries = response.required_by;
    std::vector<PackageIndex> frontier{package};
    for (std::uint64_t depth = 1; depth <= query.max_depth && !frontier.empty(); ++depth) {
        const std::size_t level_begin = entries.size();
        std::vector<PackageIndex> next;
        for_each_dependent(installed, frontier, [&](PackageIndex dependent, bool optional) {
            if (dependent == package)
                return;
            if (entry_of[dependent] == k_none) {
                entry_of[dependent] = entries.size();
                entries.push_back({.name = std::string(installed[dependent].name),
                                   .depth = static_cast<std::uint32_t>(depth),
                                   .optional = optional});
            } else if (!optional && entry_of[dependent] >= level_begin) {
                entries[entry_of[dependent]].optional = false;
            }
            // Reached through a required dependency, at this depth or later (after an optional
            // one came first): what needs it needs the package too.
            if (!optional && followed[dependent] == 0) {
                followed[dependent] = 1;
                next.push_back(dependent);
            }
        });
        std::sort(
            entries.begin() + static_cast<std::ptrdiff_t>(level_begin), entries.end(),
            [](const RequiredByEntry& a, const RequiredByEntry& b) { return a.name < b.name; });
        frontier = std::move(next);
    }
    return response;
}

Result<ReasonChange> reason_change_operands(const Operands& operands)
{
    auto name = operands.package_name(2, "name");
    if (!name)
        return std::unexpected(std::move(name.error()));
    auto word = operands.required_text(3, "reason");
    if (!word)
        return std::unexpected(std::move(word.error()));
    const auto reason = parse_reason_word(*word);
    if (!reason)
        return fail_usage("unknown reason '" + *word +
                          "' (expected \"explicit\" or \"dependency\")");
    return ReasonChange{.name = std::move(*name), .reason = *reason};
}

std::optional<ReasonPreflightResponse>
reason_preflight_answer(const std::vector<LocalPackage>& installed, const ReasonChange& change)
{
    const LocalPackage* package = find_installed(installed, change.name);
    if (package == nullptr)
        return std::nullopt;
    const InstallReason old_reason = install_reason(package->dependency);
    ReasonPreflightResponse response{.package = change.name,
                                     .old_reason = std::string(reason_word(old_reason)),
                                     .new_reason = std::string(reason_word(change.reason)),
                                     .new_orphans = {}};
    // The reason is the one part of the orphan test the change touches, and only this
    // package's: it alone can become an orphan.
    if (change.reason == InstallReason::dependency && old_reason != InstallReason::dependency &&
        !OrphanRule(installed).is_wanted(*package))
        response.new_orphans.push_back(change.name);
    return response;
}

} // namespace larkspur
