/*
 * Decides whether a package satisfies a libalpm dependency by putting libalpm's bounds and
 * versions in the terms of the records' rule and leaving the comparison to it. The package's own
 * name and version are tried first, its provisions only when those fail. Callers pass packages and
 * dependencies that are not null, since nothing here checks.
 */
#include "alpm/satisfier.hpp"

#include "records/dependency_rule.hpp"

#include <cstring>

namespace larkspur {

namespace {

std::string_view version_of(const alpm_depend_t* dependency)
{
    // A string_view must not be built from a null pointer, so no version becomes empty text.
    return dependency->version != nullptr ? dependency->version : "";
}

} // namespace

VersionBound version_bound_of(alpm_depmod_t mod)
{
    switch (mod) {
    case ALPM_DEP_MOD_EQ: return VersionBound::equal;
    case ALPM_DEP_MOD_GE: return VersionBound::at_least;
    case ALPM_DEP_MOD_LE: return VersionBound::at_most;
    case ALPM_DEP_MOD_GT: return VersionBound::above;
    case ALPM_DEP_MOD_LT: return VersionBound::below;
    // ALPM_DEP_MOD_ANY, an unversioned dependency, ends here.
    default: return VersionBound::any;
    }
}

bool meets_constraint(const char* version, const alpm_depend_t* dependency)
{
    return version_meets(version, version_bound_of(dependency->mod), version_of(dependency));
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
    // The inner call is the overload for bounds and versions, not a recursion.
    return std::strcmp(provision->name, dependency->name) == 0 &&
           provision_meets(version_bound_of(provision->mod), version_of(provision),
                           version_bound_of(dependency->mod), version_of(dependency));
}

bool satisfies(alpm_pkg_t* package, const alpm_depend_t* dependency)
{
    return satisfies_by_name(package, dependency) || satisfies_by_provision(package, dependency);
}

} // namespace larkspur
