/*
 * Decides whether a package meets a dependency, first by its own name and version, then by walking
 * its provides list. Both routes end in meets_constraint, which turns the sign of alpm_pkg_vercmp
 * into a yes or no.
 */
#include "alpm/satisfier.hpp"

#include <cstring>

namespace larkspur {

bool meets_constraint(const char* version, const alpm_depend_t* dependency)
{
    // Returns before the comparison, since an unversioned dependency has no version worth
    // comparing.
    if (dependency->mod == ALPM_DEP_MOD_ANY)
        return true;
    const int order = alpm_pkg_vercmp(version, dependency->version);
    switch (dependency->mod) {
    case ALPM_DEP_MOD_EQ: return order == 0;
    case ALPM_DEP_MOD_GE: return order >= 0;
    case ALPM_DEP_MOD_LE: return order <= 0;
    case ALPM_DEP_MOD_GT: return order > 0;
    case ALPM_DEP_MOD_LT: return order < 0;
    default: return true;
    }
}

bool satisfies_by_name(alpm_pkg_t* package, const alpm_depend_t* dependency)
{
    return std::strcmp(alpm_pkg_get_name(package), dependency->name) == 0 &&
           meets_constraint(alpm_pkg_get_version(package), dependency);
}

bool satisfies_by_provision(alpm_pkg_t* package, const alpm_depend_t* dependency)
{
    for (alpm_list_t* item = alpm_pkg_get_provides(package); item != nullptr; item = item->next)
        if (provision_meets(static_cast<const alpm_depend_t*>(item->data), dependency))
            return true;
    return false;
}

bool provision_meets(const alpm_depend_t* provision, const alpm_depend_t* dependency)
{
    // The provision's own operator is tested before its version is used: for a dependency sh>=5,
    // the provision sh=5.2 goes on to the comparison, while a bare sh stops here.
    return std::strcmp(provision->name, dependency->name) == 0 &&
           (dependency->mod == ALPM_DEP_MOD_ANY ||
            (provision->mod == ALPM_DEP_MOD_EQ &&
             meets_constraint(provision->version, dependency)));
}

bool satisfies(alpm_pkg_t* package, const alpm_depend_t* dependency)
{
    return satisfies_by_name(package, dependency) || satisfies_by_provision(package, dependency);
}

} // namespace larkspur
