#pragma once

// The security tracker's groups held against the system libalpm sets up: the installed
// packages and the sync databases read once, then matched in records/advisory_matching.

#include "alpm/handle.hpp"
#include "alpm/local_db.hpp"
#include "domain/security_tracker.hpp"
#include "protocol/models.hpp"
#include "records/advisory_matching.hpp"

#include <functional>
#include <optional>
#include <vector>

namespace larkspur {

// match_advisories against the handle's installed packages and sync databases, with the
// database warnings of pacman.conf and the sync databases.
AdvisoryFindings find_advisories(const AlpmHandle& handle, const std::vector<TrackerGroup>& groups);

// What the groups are held against, read once: the installed packages (from the local
// database's index where it is valid) and the sync databases' packages.
struct AdvisoryTargets {
    std::optional<LocalPackages> local;
    std::vector<InstalledRelease> installed;
    SyncPackageLists databases;
};

// Reads the targets: the sync databases on threads of their own while this thread reads the
// installed packages and then runs `meanwhile`.
AdvisoryTargets read_advisory_targets(const AlpmHandle& handle,
                                      const std::function<void()>& meanwhile = {});

// find_advisories against targets read before.
AdvisoryFindings find_advisories(const AlpmHandle& handle, const AdvisoryTargets& targets,
                                 const std::vector<TrackerGroup>& groups);

} // namespace larkspur
