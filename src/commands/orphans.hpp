#pragma once

// remove-orphans: removes exactly what list-orphans lists, nothing more (no cascade, no
// recursive removal of their dependencies). No orphans: no transaction at all.

#include "alpm/handle.hpp"
#include "core/error.hpp"
#include "protocol/operands.hpp"

#include <string>
#include <vector>

namespace larkspur {

// The names of the installed packages that OrphanTest selects, in local database order.
std::vector<std::string> orphan_names(const AlpmHandle& handle);

Result<> run_remove_orphans(const Operands& operands);

} // namespace larkspur
