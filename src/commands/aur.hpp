#pragma once

// The AUR, read-only: search it, show its packages with what a user should weigh before
// building one, find the updates of the packages installed from it, and fetch a package base's
// build files for review. Nothing here takes the lock, runs what it fetched, or writes
// anywhere but the directory aur-fetch is given.

#include "core/error.hpp"
#include "protocol/operands.hpp"

namespace larkspur {

// aur-search QUERY [by]
Result<> run_aur_search(const Operands& operands);
// aur-info NAMES
Result<> run_aur_info(const Operands& operands);
// aur-updates
Result<> run_aur_updates(const Operands& operands);
// aur-fetch NAME DIR
Result<> run_aur_fetch(const Operands& operands);

} // namespace larkspur
