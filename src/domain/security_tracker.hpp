#pragma once

// The distribution's security tracker: one JSON array of advisory groups, fetched with the news
// feed's HTTP client and limits, kept as a copy in the query index's directory and refreshed
// with a conditional GET, so that a run without the network still has an answer.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/http.hpp"
#include "records/cached_document.hpp"
#include "records/tracker_groups.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// The tracker of the settings' `security_tracker_url`, through the cached copy of the query
// index's directory (query_index_directory). A trusted copy's validators go out with the
// request; on 304 the copy answers and is marked as fetched now; a new array replaces it. When
// the fetch or the reply fails and a trusted copy exists, the copy answers with a warning;
// without one the error names the address: "fetching the security tracker from 'URL': CAUSE"
// or "reading the security tracker from 'URL': CAUSE".
Result<TrackerCopy> load_security_tracker(const Settings& settings);

} // namespace larkspur
