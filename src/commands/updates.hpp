#pragma once

// The pending updates against the system's sync databases (check-updates) or against freshly
// downloaded ones (check-updates-fresh); domain/updates builds both answers.

#include "core/error.hpp"
#include "protocol/operands.hpp"

namespace larkspur {

// No operands.
Result<> run_check_updates(const Operands& operands);
// No operands.
Result<> run_check_updates_fresh(const Operands& operands);

} // namespace larkspur
