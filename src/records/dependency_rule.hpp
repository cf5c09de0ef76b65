#pragma once

// The one rule for whether a package satisfies a dependency, as libalpm decides it (its
// _alpm_depcmp), on our records; alpm/satisfier applies the same rule to libalpm's packages.

#include "records/local_index.hpp"

#include <string_view>

namespace larkspur {

// Whether `version` meets the bound `bound` on `wanted`; any version meets VersionBound::any.
bool version_meets(std::string_view version, VersionBound bound, std::string_view wanted);

// Whether a provision of the dependency's name, with its own bound and version, meets the
// dependency's: only one that names a version of its own ("sh=5.2") meets a versioned
// dependency, and any provision of the name an unversioned one.
bool provision_meets(VersionBound provision_bound, std::string_view provision_version,
                     VersionBound bound, std::string_view wanted);

// The package's own name and version meet the dependency, else one of its provisions does.
bool meets_dependency(const LocalPackage& package, const LocalDependency& dependency);

} // namespace larkspur
