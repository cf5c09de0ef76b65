#include "domain/orphans.hpp"

#include "alpm/compat.hpp"
#include "alpm/satisfier.hpp"

#include <algorithm>

namespace larkspur {

OrphanTest::OrphanTest(alpm_list_t* installed)
{
    for (alpm_list_t* item = installed; item != nullptr; item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        for (alpm_list_t* lists : {alpm_pkg_get_depends(package), alpm_pkg_get_optdepends(package)})
            for (alpm_list_t* entry = lists; entry != nullptr; entry = entry->next) {
                auto* dependency = static_cast<alpm_depend_t*>(entry->data);
                m_wanted[dependency->name].push_back(dependency);
            }
    }
}

bool OrphanTest::operator()(alpm_pkg_t* package) const
{
    return alpm_compat::is_dependency(package) && !is_wanted(package);
}

bool OrphanTest::is_wanted(alpm_pkg_t* package) const
{
    const auto wanted_as = [&](std::string_view name) {
        const auto found = m_wanted.find(name);
        return found != m_wanted.end() &&
               std::ranges::any_of(found->second, [&](alpm_depend_t* dependency) {
                   return satisfies(package, dependency);
               });
    };
    if (wanted_as(alpm_pkg_get_name(package)))
        return true;
    for (alpm_list_t* item = alpm_pkg_get_provides(package); item != nullptr; item = item->next)
        if (wanted_as(static_cast<alpm_depend_t*>(item->data)->name))
            return true;
    return false;
}

} // namespace larkspur
