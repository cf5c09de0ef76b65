#pragma once

// The security tracker's groups held against what is installed, one package and one group at a
// time, with the versions compared as libalpm compares them; and the advisories reply built of
// them. The full program and the front give the same records the same way: here.

#include "protocol/models.hpp"
#include "records/sync_packages.hpp"
#include "records/tracker_groups.hpp"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

inline constexpr std::string_view k_state_update_available = "update_available";
inline constexpr std::string_view k_state_fix_not_in_repos = "fix_not_in_repos";
inline constexpr std::string_view k_state_no_fix_known = "no_fix_known";
inline constexpr std::string_view k_state_likely_stale = "likely_stale";

// An installed package's name and version, as views into what the caller keeps.
struct InstalledRelease {
    std::string_view name;
    std::string_view version;
};

struct AdvisoryFindings {
    std::vector<Advisory> advisories;
    std::vector<std::string> database_warnings; // pacman.conf's and the sync databases'
    std::vector<std::string> warnings;          // about installed packages the tracker names
};

// What the groups are held against: the installed packages, every usable sync database's
// packages (in registration order, each by name, as libalpm's package cache holds them, with
// their pkgbase), and the pkgbase the local database records for an installed package, asked
// only of those no sync database holds.
struct AdvisoryInputs {
    std::span<const InstalledRelease> installed;
    std::span<const std::vector<const SyncEntry*>> databases;
    std::function<std::string(const InstalledRelease&)> local_base;
};

// One Advisory per installed package and group that concerns it. A group concerns a package
// that its `packages` names, or whose pkgbase is the pkgbase a sync database gives for a package
// it names (a split package that left the repositories; an installed package takes its pkgbase
// from the sync databases when they hold its name, else from the local database). Groups "Not
// affected" and those the installed version is not older than the `fixed` of are left out, and
// so is every group of a package that no sync database holds and no group concerns by pkgbase:
// not the distribution's build, named once in `warnings` when a group names it. Sorted by
// severity, Critical first, then by package name; the groups of one package in the tracker's
// order. `database_warnings` is left to the caller.
AdvisoryFindings match_advisories(const AdvisoryInputs& inputs,
                                  const std::vector<TrackerGroup>& groups);

// The pkgbase the local database in `db_path` records for an installed package, read from its
// desc where libalpm keeps it (DBPath/local/NAME-VERSION/desc): asking libalpm would load its
// whole cache of the local database for a few packages. A desc that cannot be read gives the
// name.
std::string local_desc_base(std::string_view db_path, const InstalledRelease& package);

// The advisories reply: the findings, the copy's date, and the warnings in their order (the
// databases', the tracker's, then those about installed packages).
AdvisoriesResponse advisories_answer(AdvisoryFindings findings, TrackerCopy tracker);

} // namespace larkspur
