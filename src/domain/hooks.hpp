#pragma once

// libalpm's hooks, read as libalpm reads them before a transaction, and the ones an upgrade of
// given packages would run.

#include "protocol/models.hpp"

#include <alpm.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

enum HookOperation : unsigned {
    k_hook_install = 1U << 0,
    k_hook_upgrade = 1U << 1,
    k_hook_remove = 1U << 2,
};

enum class HookTargetType { none, package, path };

struct HookTrigger {
    unsigned operations = 0; // HookOperation bits
    HookTargetType type = HookTargetType::none;
    std::vector<std::string> targets; // fnmatch patterns, a leading '!' negating
};

struct Hook {
    std::string name; // the file name, ".hook" included, as libalpm names it
    std::string file;
    std::vector<HookTrigger> triggers; // none: a hook that only masks others of its name
};

struct HookSet {
    std::vector<Hook> hooks;           // by name without the suffix, libalpm's running order
    std::vector<std::string> problems; // a hook file that does not parse, a directory unreadable
};

// The text of one hook file, parsed and checked as libalpm does; the error is libalpm's
// complaint, naming `file` and the line.
std::optional<std::string> parse_hook(std::string_view text, const std::string& file, Hook& hook);

// The hooks of `hook_dirs` (libalpm's order: the system directory first, then each HookDir),
// read from the last directory back to the first; the first file of a name wins, so a HookDir
// overrides the system's hook of the same name. Only `*.hook` files that are no directories
// count. A file that does not parse is named in `problems` and, as in libalpm, masks nothing.
HookSet read_hooks(const std::vector<std::string>& hook_dirs);

// libalpm's pattern list: the last pattern that matches decides, a '!' one excluding. Gives the
// pattern that included `text`, or nothing.
std::optional<std::string> matching_pattern(const std::vector<std::string>& patterns,
                                            const char* text);

// The hooks an upgrade of the installed packages `upgraded` would run: a Package trigger on
// Upgrade matching a name, a Path trigger on Upgrade matching a file of the installed file list
// (NoExtract files left out, as libalpm leaves them out). One entry per hook, `reason` naming
// the first match.
std::vector<BriefingHook> hooks_for_upgrade(alpm_handle_t* handle, const HookSet& hooks,
                                            const std::vector<alpm_pkg_t*>& upgraded);

} // namespace larkspur
