/*
 * Decides whether a package satisfies a dependency, by its own name and version first and then by
 * its provisions; both ways end in version_meets.
 */
#include "records/dependency_rule.hpp"

#include "core/vercmp.hpp"

#include <algorithm>

namespace larkspur {

bool version_meets(std::string_view version, VersionBound bound, std::string_view wanted)
{
    if (bound == VersionBound::any)
        return true;
    // Only the sign matters: 5.2 against 5.1 is positive, which meets at_least and above.
    const int order = vercmp(version, wanted);
    switch (bound) {
    case VersionBound::equal: return order == 0;
    case VersionBound::at_least: return order >= 0;
    case VersionBound::at_most: return order <= 0;
    case VersionBound::above: return order > 0;
    case VersionBound::below: return order < 0;
    case VersionBound::any: break;
    }
    return true;
}

bool provision_meets(VersionBound provision_bound, std::string_view provision_version,
                     VersionBound bound, std::string_view wanted)
{
    // "sh=5.2" meets "sh>=5", but a bare "sh" or "sh>=5" provision does not.
    return bound == VersionBound::any || (provision_bound == VersionBound::equal &&
                                          version_meets(provision_version, bound, wanted));
}

bool meets_dependency(const LocalPackage& package, const LocalDependency& dependency)
{
    // A failed version here does not settle it: foo 1 that provides "foo=2" still meets "foo>=2".
    if (package.name == dependency.name &&
        version_meets(package.version, dependency.bound, dependency.version))
        return true;
    return std::ranges::any_of(package.provides, [&](const LocalDependency& provision) {
        return provision.name == dependency.name &&
               provision_meets(provision.bound, provision.version, dependency.bound,
                               dependency.version);
    });
}

} // namespace larkspur
