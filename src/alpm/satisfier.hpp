#pragma once

#include <alpm.h>

namespace larkspur {

// Whether `package` satisfies `dependency` by libalpm's own rules (its name and version, or a
// provision), asked through alpm_find_satisfier with the package as the only candidate.
bool satisfies(alpm_pkg_t* package, alpm_depend_t* dependency);

} // namespace larkspur
