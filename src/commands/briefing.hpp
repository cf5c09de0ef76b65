#pragma once

// Before and after an upgrade: the briefing on what the pending upgrade involves, the .pacnew
// and .pacsave files left to merge, and whether the running system needs a reboot. All three
// only read.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// The names of `names` that `text` contains as a whole word, ignoring ASCII case: the bytes
// around it are no letters, digits or any of "@._+-" (a '.' that ends a word before a space or
// the end counts as punctuation), so "linux" is not in "linux-lts". In the order of `names`.
std::vector<std::string> mentioned_names(std::string_view text,
                                         const std::vector<std::string>& names);

// The briefing document (see run_upgrade_briefing).
Result<UpgradeBriefingResponse> upgrade_briefing(const Settings& settings);

// upgrade-briefing: the pending updates as check-updates gives them, the news published since
// the newest full system upgrade of the pacman log with the updates each item names, whether
// the keyring goes first, the reasons for a reboot, the changed or missing backup files of the
// packages being upgraded, the hooks the upgrade would run and the security advisories it fixes.
// A news feed, pacman log, security tracker or hook file that cannot be read is a warning.
Result<> run_upgrade_briefing(const Operands& operands);

// list-pacnew
Result<> run_list_pacnew(const Operands& operands);

// reboot-needed
Result<> run_reboot_needed(const Operands& operands);

} // namespace larkspur
