/*
 * Sorts the updates found into those the answer lists and those it only warns about. The ignore
 * patterns of both configurations are merged into one set of rules, which is asked about a
 * package's name and groups. That verdict reaches add_pending_update as the `ignored` flag;
 * nothing here sets it.
 */
#include "records/update_answers.hpp"

#include <fnmatch.h>

#include <algorithm>

namespace larkspur {

bool IgnoreRules::operator()(std::string_view name,
                             const std::vector<std::string_view>& groups_of_package) const
{
    const auto any_pattern = [](const std::vector<std::string>& patterns, std::string_view text) {
        // fnmatch needs a string ending in NUL, which a string_view does not promise.
        const std::string subject(text);
        return std::ranges::any_of(patterns, [&](const std::string& pattern) {
            // Zero means a match, so an fnmatch error counts as none. "linux*" matches
            // "linux-lts".
            return ::fnmatch(pattern.c_str(), subject.c_str(), 0) == 0;
        });
    };
    if (any_pattern(packages, name))
        return true;
    // A package without groups is not ignored here.
    return std::ranges::any_of(groups_of_package,
                               [&](std::string_view group) { return any_pattern(groups, group); });
}

IgnoreRules ignore_rules_of(const PacmanConfig& config, const Settings& settings)
{
    // The lists are copied, so the rules outlive `config` and `settings`.
    IgnoreRules rules{config.ignore_pkg, config.ignore_group};
    rules.packages.insert(rules.packages.end(), settings.ignored_packages.begin(),
                          settings.ignored_packages.end());
    return rules;
}

void add_pending_update(UpdatesResponse& response, const PendingUpdate& update)
{
    // With usage 7 the mask gives 7 & 8 = 0 and the update becomes a warning; with 15 it gives 8
    // and the update is listed.
    if (update.ignored || (update.usage & k_usage_upgrade) == 0) {
        // Being ignored is the reason named when both hold, and `repository` is not read then. In
        // the other cases it must point to a string.
        const std::string why =
            update.ignored ? "IgnorePkg/IgnoreGroup"
                           : "repository '" + *update.repository + "' is not used for upgrades";
        response.warnings.push_back("ignored update of '" + std::string(update.name) + "' " +
                                    std::string(update.current_version) + " -> " +
                                    std::string(update.new_version) + " (" + why + ")");
        return;
    }
    response.updates.push_back(UpdateInfo{
        .name = std::string(update.name),
        .current_version = std::string(update.current_version),
        .new_version = std::string(update.new_version),
        .download_size = update.download_size,
        .current_size = update.current_size,
        .new_size = update.new_size,
        .repository = *update.repository,
    });
}

} // namespace larkspur
