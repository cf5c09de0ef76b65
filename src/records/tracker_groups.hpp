#pragma once

// The distribution's security tracker as a document: one JSON array of advisory groups, read
// into records, and the name of its cached copy in the query index's directory. Both programs
// read it here: the full program after its own fetch, the front after its fetch helper's.

#include "core/error.hpp"

#include <boost/describe.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// One group of the tracker: the issues of one pkgbase that one fix answers.
struct TrackerGroup {
    std::string name;                  // "AVG-708"
    std::vector<std::string> packages; // pkgnames of one pkgbase still in the repositories
    std::string status;   // "Unknown", "Not affected", "Vulnerable", "Testing", "Fixed"
    std::string severity; // "Unknown", "Low", "Medium", "High", "Critical"
    std::string type;
    std::string affected; // the version the issue was found in
    std::optional<std::string> fixed;
    std::optional<std::string> ticket;
    std::vector<std::string> issues;     // CVE ids
    std::vector<std::string> advisories; // ASA ids
};
BOOST_DESCRIBE_STRUCT(TrackerGroup, (),
                      (name, packages, status, severity, type, affected, fixed, ticket, issues,
                       advisories))

// The groups of a tracker reply. Every key of TrackerGroup must be there with its type, the
// status and severity must be words of the tracker and the versions not empty; a group that
// breaks a rule is left out with a warning naming its position and name. Errors: a reply that
// is not JSON ("invalid JSON: ...") or not an array ("expected a JSON array").
struct TrackerGroups {
    std::vector<TrackerGroup> groups;
    std::vector<std::string> warnings;
};
Result<TrackerGroups> parse_security_tracker(std::string_view document);

// The groups a run works with: fresh from the tracker, or the cached copy when the tracker
// cannot be reached (a warning then names the copy's date). `fetched` is when the tracker last
// gave or confirmed the copy, UTC, "2027-01-04T05:51:24Z".
struct TrackerCopy {
    std::vector<TrackerGroup> groups;
    std::string fetched;
    std::vector<std::string> warnings;
};

// The cached copy's file in `directory` for the tracker at `url`.
std::filesystem::path tracker_cache_file(const std::filesystem::path& directory,
                                         std::string_view url);

} // namespace larkspur
