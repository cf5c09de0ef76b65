/*
 * Fills the version response: alpm_version() is asked at each call, and the command list is moved
 * in, order unchanged.
 */
#include "version.hpp"

#include "alpm/compat.hpp"

#include <alpm.h>

#include <utility>

namespace larkspur {

VersionResponse version_document(std::vector<CommandInfo> commands)
{
    return {.version = LARKSPUR_PROGRAM_VERSION,
            .libalpm = alpm_version(),
            .pacman_conf_rules = alpm_compat::conf::k_rules_release,
            .commands = std::move(commands)};
}

} // namespace larkspur
