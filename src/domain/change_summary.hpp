#pragma once

// The closing message of a transaction that installed and removed packages by name.

#include <string>
#include <vector>

namespace larkspur {

// "installed N packages: a b; removed N packages: c d", either half left out when it names
// nothing; empty when both are empty. The names in their order.
std::string changes_text(const std::vector<std::string>& added,
                         const std::vector<std::string>& removed);

} // namespace larkspur
