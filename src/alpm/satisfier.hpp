#pragma once

// The rule of records/dependency_rule.hpp for libalpm's packages and dependencies: whether a
// package satisfies a dependency as libalpm decides it (its _alpm_depcmp), in parts for the
// callers that look for a package by name and by provision separately.

#include "records/local_index.hpp"

#include <alpm.h>

namespace larkspur {

// A dependency's bound as our records hold it.
VersionBound version_bound_of(alpm_depmod_t mod);

// Whether `version` meets the dependency's constraint; any version meets an unversioned one.
bool meets_constraint(const char* version, const alpm_depend_t* dependency);

// The package's own name and version meet the dependency.
bool satisfies_by_name(alpm_pkg_t* package, const alpm_depend_t* dependency);

// A provision of the package meets the dependency: only one that names a version of its own
// ("sh=5.2") meets a versioned dependency, and any provision of the name an unversioned one.
bool satisfies_by_provision(alpm_pkg_t* package, const alpm_depend_t* dependency);

// The rule of satisfies_by_provision for one provision, for callers that hold the provisions
// without a package.
bool provision_meets(const alpm_depend_t* provision, const alpm_depend_t* dependency);

// By name, else by provision.
bool satisfies(alpm_pkg_t* package, const alpm_depend_t* dependency);

} // namespace larkspur
