#include "domain/orphans.hpp"

#include <algorithm>

namespace larkspur {

OrphanTest::OrphanTest(const std::vector<LocalPackage>& installed)
{
    add_wanted(installed);
}

OrphanTest::OrphanTest(alpm_list_t* installed) : m_own(local_packages_of(installed))
{
    add_wanted(m_own);
}

void OrphanTest::add_wanted(const std::vector<LocalPackage>& installed)
{
    for (const LocalPackage& package : installed)
        for (const auto* list : {&package.depends, &package.optdepends})
            for (const LocalDependency& dependency : *list)
                m_wanted[dependency.name].push_back(&dependency);
}

bool OrphanTest::operator()(const LocalPackage& package) const
{
    return package.dependency && !is_wanted(package);
}

bool OrphanTest::is_wanted(const LocalPackage& package) const
{
    const auto wanted_as = [&](std::string_view name) {
        const auto found = m_wanted.find(name);
        return found != m_wanted.end() &&
               std::ranges::any_of(found->second, [&](const LocalDependency* dependency) {
                   return satisfies(package, *dependency);
               });
    };
    if (wanted_as(package.name))
        return true;
    return std::ranges::any_of(package.provides, [&](const LocalDependency& provision) {
        return wanted_as(provision.name);
    });
}

bool OrphanTest::is_wanted(alpm_pkg_t* package) const
{
    return is_wanted(local_package_of(package));
}

} // namespace larkspur
