#pragma once

// The orphans, as domain/orphans tells them: listed with their repositories (list-orphans), and
// removed, exactly what list-orphans lists and nothing more: no cascade, no recursive removal of
// their dependencies; no orphans, no transaction at all (remove-orphans). With "all", the
// removal takes every round at once: the orphans, then what is an orphan once they are gone,
// and so on, in one transaction.

#include "alpm/handle.hpp"
#include "alpm/sync_db/reader.hpp"
#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <string>
#include <vector>

namespace larkspur {

// `reader` picks how the sync databases are read; both readers give the same answers.
Result<OrphanListResponse> orphan_listing(const Settings& settings,
                                          SyncReader reader = SyncReader::index);

// No operands.
Result<> run_list_orphans(const Operands& operands);

// The names of the installed packages that OrphanTest selects, in local database order.
std::vector<std::string> orphan_names(const AlpmHandle& handle);

// The names of the orphans and of every package that the orphan test selects once those before
// it are gone, round after round until a round finds none (what repeating pacman -Rn
// $(pacman -Qdtq) until -Qdtq is empty removes), in local database order.
std::vector<std::string> orphan_names_all_rounds(const AlpmHandle& handle);

// Whether a removal takes the orphans list-orphans lists now, or every round of them.
enum class OrphanRounds { one, all };

// remove-orphans [all] [plan]: removes exactly those, and only as confirmed when a plan is
// given.
Result<> run_remove_orphans(const Operands& operands);

// What remove-orphans would remove, as a preflight document; operand: [all].
Result<PreflightResponse> orphan_removal_preflight(const Settings& settings,
                                                   OrphanRounds rounds = OrphanRounds::one);
Result<> run_preflight_remove_orphans(const Operands& operands);

} // namespace larkspur
