#pragma once

// libalpm's hooks, read as libalpm reads them before a transaction, and the ones an upgrade of
// given packages would run.

#include "alpm/compat.hpp"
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

enum class HookWhen { none, pre_transaction, post_transaction };

struct Hook {
    std::string name; // the file name, ".hook" included, as libalpm names it
    std::string file;
    std::vector<HookTrigger> triggers; // none: a hook that only masks others of its name
    HookWhen when = HookWhen::none;
    std::optional<std::string> description;
    // The line of a `Type = File`, read as Path by this libalpm, refused by the next pacman.
    std::optional<unsigned> type_file_line;
};

// A hook file libalpm cannot read, or a hook directory it cannot open: libalpm then fails every
// transaction before it changes anything.
struct HookProblem {
    std::string path;   // the file or the directory
    std::string reason; // libalpm's complaint, as it logs it (naming the file and the line)
};

struct HookSet {
    std::vector<Hook> hooks; // by name without the suffix, as libalpm sorts them
    std::vector<HookProblem> problems;
};

// Whether a trigger may say `Type = File`: the libalpm in use decides (k_reads_hook_type_file).
enum class TypeFile { read, refused };

inline constexpr TypeFile k_type_file =
    alpm_compat::k_reads_hook_type_file ? TypeFile::read : TypeFile::refused;

// The text of one hook file, parsed and checked as libalpm does; the error is libalpm's
// complaint, naming `file` and the line (a failed validation: each of its complaints, joined
// with "; ", as libalpm logs each).
std::optional<std::string> parse_hook(std::string_view text, const std::string& file, Hook& hook,
                                      TypeFile type_file = k_type_file);

// The hooks of `hook_dirs` (libalpm's order: the system directory first, then each HookDir),
// read from the last directory back to the first; the first file of a name wins, so a HookDir
// overrides the system's hook of the same name. Only `*.hook` files that are no directories
// count. A file that does not parse is named in `problems` and, as in libalpm, masks nothing.
HookSet read_hooks(const std::vector<std::string>& hook_dirs);

// libalpm's pattern list: the last pattern that matches decides, a '!' one excluding. Gives the
// pattern that included `text`, or nothing.
std::optional<std::string> matching_pattern(const std::vector<std::string>& patterns,
                                            const char* text);

// "PreTransaction", "PostTransaction" (empty for a hook that never runs).
std::string_view when_word(HookWhen when);

// The hooks an upgrade of the installed packages `upgraded` would run, in libalpm's running
// order (the PreTransaction hooks by name, then the PostTransaction ones): a Package trigger on
// Upgrade matching a name, a Path trigger on Upgrade matching a file of the installed file list
// (NoExtract files left out, as libalpm leaves them out). One entry per hook, `reason` naming
// the first match.
std::vector<BriefingHook> hooks_for_upgrade(alpm_handle_t* handle, const HookSet& hooks,
                                            const std::vector<alpm_pkg_t*>& upgraded);

// Each problem of `hooks`, with the installed package that owns the file (none when `handle` is
// null or no package lists it).
std::vector<HookBlocker> unreadable_hooks(alpm_handle_t* handle, const HookSet& hooks);

// Each hook with a `Type = File` trigger, which the next pacman refuses: read today, it would
// fail every transaction after an upgrade of pacman.
std::vector<HookBlocker> hooks_the_next_pacman_refuses(alpm_handle_t* handle, const HookSet& hooks);

} // namespace larkspur
