#pragma once

// The mirrors: the server entries of the system's mirror list file, the state of the mirrors as
// the distribution's mirror status service reports it, the mirrors ranked by what they serve
// now, and the mirror list written from a chosen few.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "domain/mirror_list.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <string>
#include <vector>

namespace larkspur {

// The entries of the settings' mirror list file.
Result<MirrorListResponse> mirror_list(const Settings& settings);
// The mirror status document fetched from the settings' service, read as rank-mirrors reads it
// (read_status_rows): each row's fields as the service gives them, an absent flag false, and a
// warning counting the rows without a url.
Result<MirrorStatusResponse> mirror_status(const Settings& settings);

// list-mirrors
Result<> run_list_mirrors(const Operands& operands);
// mirror-status
Result<> run_mirror_status(const Operands& operands);
// rank-mirrors [count] [country] [max_seconds]
Result<> run_rank_mirrors(const Operands& operands);
// preflight-write-mirrorlist SERVERS
Result<> run_preflight_write_mirrorlist(const Operands& operands);
// write-mirrorlist SERVERS [plan]
Result<> run_write_mirrorlist(const Operands& operands);

} // namespace larkspur
