/*
 * Feeds libalpm's installed packages to the shared orphan rule as records kept here.
 */
#include "domain/orphans.hpp"

namespace larkspur {

OrphanTest::OrphanTest(alpm_list_t* installed) : m_own(local_packages_of(installed))
{
    add_wanted(m_own);
}

bool OrphanTest::is_wanted(alpm_pkg_t* package) const
{
    return is_wanted(local_package_of(package));
}

} // namespace larkspur
