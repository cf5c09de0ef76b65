/*
 * Finds the packages that were installed as dependencies and that no installed package's
 * dependencies or optional dependencies ask for, and builds the answer from them. The rule first
 * indexes those dependencies by name, then tests a package by its own name and by the names it
 * provides. The index and the list of orphans hold pointers into the records, so the records must
 * stay in place until the answer has copied them.
 */
#include "records/orphan_answers.hpp"

#include "records/record_fields.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace larkspur {

OrphanRule::OrphanRule(const std::vector<LocalPackage>& installed)
{
    add_wanted(installed);
}

// Records read with Dependencies::skipped have empty lists here, and every package installed as a
// dependency would then count as an orphan.
void OrphanRule::add_wanted(const std::vector<LocalPackage>& installed)
{
    for (const LocalPackage& package : installed)
        for (const auto* list : {&package.depends, &package.optdepends})
            for (const LocalDependency& dependency : *list)
                m_wanted[dependency.name].push_back(&dependency);
}

bool OrphanRule::operator()(const LocalPackage& package) const
{
    return package.dependency && !is_wanted(package);
}

bool OrphanRule::is_wanted(const LocalPackage& package) const
{
    // The name only narrows the search; meets_dependency decides, so one dependency that the
    // package fails does not rule out the others.
    const auto wanted_as = [&](std::string_view name) {
        const auto found = m_wanted.find(name);
        return found != m_wanted.end() &&
               std::ranges::any_of(found->second, [&](const LocalDependency* dependency) {
                   return meets_dependency(package, *dependency);
               });
    };
    if (wanted_as(package.name))
        return true;
    return std::ranges::any_of(package.provides, [&](const LocalDependency& provision) {
        return wanted_as(provision.name);
    });
}

std::vector<const LocalPackage*> orphans_of(const std::vector<LocalPackage>& installed)
{
    std::vector<const LocalPackage*> orphans;
    const OrphanRule is_orphan(installed);
    for (const LocalPackage& package : installed)
        if (is_orphan(package))
            orphans.push_back(&package);
    return orphans;
}

OrphanListResponse orphan_answer(const std::vector<const LocalPackage*>& orphans,
                                 const RepositoryOf& repository_of)
{
    OrphanListResponse response;
    for (const LocalPackage* package : orphans) {
        // A null pointer means no repository is known, and the answer then leaves the field empty.
        const std::string* repository = repository_of(package->name);
        response.orphans.push_back(OrphanPackage{
            .name = std::string(package->name),
            .version = std::string(package->version),
            .description = optional_string(package->description),
            .installed_size = package->installed_size,
            .install_date = recorded_date(package->install_date),
            .repository = repository ? std::optional<std::string>(*repository) : std::nullopt,
        });
    }
    for (const auto& orphan : response.orphans)
        response.total_size += orphan.installed_size;
    return response;
}

} // namespace larkspur
