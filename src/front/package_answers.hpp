#pragma once

// The front's answers of what a package's details page asks about an installed package: its
// files, a path's owners, what needs it and what changing its reason would orphan. Each gives
// the whole document (with its line feed) the full program would write, or nothing to hand the
// request on.

#include "protocol/operands.hpp"

#include <optional>
#include <string>

namespace larkspur {

// From the local database's directory and the package's files list, read as the full program
// reads them.
std::optional<std::string> answer_package_files(const Operands& operands);

// From the local database's directory and the files lists, read as the full program reads them.
std::optional<std::string> answer_file_owner(const Operands& operands);

// From the local index, when it is valid.
std::optional<std::string> answer_required_by(const Operands& operands);

// From the local index, when it is valid.
std::optional<std::string> answer_preflight_set_reason(const Operands& operands);

} // namespace larkspur
