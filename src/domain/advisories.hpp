#pragma once

// The security tracker's groups held against what is installed, one package and one group at a
// time, with the versions compared as libalpm compares them.

#include "alpm/handle.hpp"
#include "alpm/local_db.hpp"
#include "domain/security_tracker.hpp"
#include "protocol/models.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

inline constexpr std::string_view k_state_update_available = "update_available";
inline constexpr std::string_view k_state_fix_not_in_repos = "fix_not_in_repos";
inline constexpr std::string_view k_state_no_fix_known = "no_fix_known";
inline constexpr std::string_view k_state_likely_stale = "likely_stale";

struct AdvisoryFindings {
    std::vector<Advisory> advisories;
    std::vector<std::string> database_warnings; // pacman.conf's and the sync databases'
    std::vector<std::string> warnings;          // about installed packages the tracker names
};

// One Advisory per installed package and group that concerns it. A group concerns a package
// that its `packages` names, or whose pkgbase is the pkgbase a sync database gives for a package
// it names (a split package that left the repositories; an installed package takes its pkgbase
// from the sync databases when they hold its name, else from the local database). Groups "Not
// affected" and those the installed version is not older than the `fixed` of are left out, and
// so is every group of a package that no sync database holds and no group concerns by pkgbase:
// not the distribution's build, named once in `warnings` when a group names it. Sorted by
// severity, Critical first, then by package name; the groups of one package in the tracker's
// order.
AdvisoryFindings find_advisories(const AlpmHandle& handle, const std::vector<TrackerGroup>& groups);

// An installed package's name and version; the views point into AdvisoryTargets' storage or
// the handle's packages.
struct InstalledVersion {
    std::string_view name;
    std::string_view version;
};

// What the groups are held against, read once: the installed packages (from the local
// database's index where it is valid) and the sync databases' packages.
struct AdvisoryTargets {
    std::optional<LocalPackages> local;
    std::vector<InstalledVersion> installed;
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
