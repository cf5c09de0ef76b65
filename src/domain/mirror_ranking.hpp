#pragma once

// Ranking the mirrors of the mirror status service by what they serve now: the service's rows
// filtered by its own facts (active, protocol, completion, how recent the last sync), then each
// candidate's core database downloaded within a time limit, checked (status, gzip, size) and
// timed.

#include "core/error.hpp"
#include "protocol/models.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

struct StatusRows {
    std::vector<RankedMirror> rows; // rate and server not yet set
    std::size_t without_url = 0;
};

// Every row of the service's document (`{"urls":[...]}`) with every field it gives; a row
// without a url is counted, not kept. Errors: "invalid JSON: ...", "expected an object with a
// 'urls' list".
Result<StatusRows> read_status_rows(std::string_view document);

// Seconds since the epoch of the service's time stamps ("2027-01-04T05:12:33Z", with or without
// a fraction of a second, "Z" or "+00:00").
std::optional<std::int64_t> parse_utc_time(std::string_view text);

// `URL$repo/os/$arch`, the mirror list's line for a mirror's base URL.
std::string server_of(std::string_view url);

struct RankingOptions {
    std::size_t count = 10;
    std::optional<std::string> country; // a code or a name, as the service spells it
    std::int64_t max_seconds = 10;
    std::int64_t max_behind_hours = 6;
    std::string architecture = "x86_64";
};

// The `count` mirrors whose core database came fastest, the others that were looked at and why
// they were left out, and how many were measured. Rows of another country, or of a protocol
// other than http and https, are not looked at.
Result<RankedMirrorsResponse> rank_mirrors(std::vector<RankedMirror> rows,
                                           const RankingOptions& options);

// The newest last sync among the active rows, the mark the others are measured against.
std::optional<std::int64_t> newest_sync(const std::vector<RankedMirror>& rows);

} // namespace larkspur
