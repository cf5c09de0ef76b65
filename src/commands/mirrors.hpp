#pragma once

// The mirrors: the server entries of the system's mirror list file, the state of the mirrors as
// the distribution's mirror status service reports it, the mirrors ranked by what they serve
// now, and the mirror list written from a chosen few.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "domain/mirror_list.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// One row of the mirror status document, as the service gives it.
struct ApiMirror {
    std::string url;
    std::optional<std::string> country;
    std::optional<std::string> country_code;
    std::optional<std::string> last_sync;
    std::optional<std::int64_t> delay;
    std::optional<double> score;
    std::optional<double> completion_pct;
    std::optional<bool> active;
    std::optional<bool> ipv4;
    std::optional<bool> ipv6;
};

struct ApiMirrorRows {
    std::vector<ApiMirror> rows;
    std::size_t skipped = 0; // rows without a string `url`
};

// The rows of the `urls` list of a mirror status document. A member that is missing, null or
// of another type is left absent. Errors: the text is not JSON, or has no `urls` list.
Result<ApiMirrorRows> parse_mirror_status(std::string_view document);

// Absent flags become false; everything else moves over as it is.
MirrorStatus to_mirror_status(const ApiMirror& row);

// The entries of the settings' mirror list file.
Result<MirrorListResponse> mirror_list(const Settings& settings);
// The mirror status document fetched from the settings' service, a warning counting the rows
// it had to skip.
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
