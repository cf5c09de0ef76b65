#pragma once

// `version`: what the front end needs to know of the program it talks to before it talks to it:
// the program's and libalpm's versions, the pacman.conf rules it follows, and its commands.

#include "core/error.hpp"
#include "protocol/models.hpp"

#include <vector>

namespace larkspur {

// The document for the command table `commands`, in its order.
VersionResponse version_document(std::vector<CommandInfo> commands);

} // namespace larkspur
