#pragma once

// Downloading an upgrade ahead of it: every package file the system upgrade would need, into
// the package cache, from a private, freshly downloaded copy of the sync databases. The
// system's sync databases and its lock stay as they are, so that nothing here makes the next
// install a partial upgrade; a later upgrade, after its own refresh, finds the files cached.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace larkspur {

struct PrefetchSummary {
    bool nothing_to_do = false;
    // What the upgrade would install or upgrade (none removed: nothing is), in transaction order.
    std::vector<PreflightPackage> packages;
    std::size_t cached = 0; // of those, the files that were in the cache already
};

// Told the pending updates of the fresh databases before anything is downloaded.
using TakeUpdates = std::function<void(UpdatesResponse& updates)>;

// Refreshes a private copy of the sync databases (streaming as a refresh streams), then runs
// the system upgrade of those databases as a download-only transaction (streaming as a
// transaction streams): libalpm downloads into the CacheDirs, checks the files and installs
// nothing. Refused while another run holds the system's database lock, as pacman -Sw is: that
// run may be changing the local database or downloading into the same cache (checked again
// before the download starts). The private directory goes on every path; a signal during a
// download leaves neither it nor a partial file behind.
Result<PrefetchSummary> prefetch_upgrade(const Settings& settings,
                                         const TakeUpdates& take_updates = {});

// "there is nothing to do", "downloaded 2 packages of the upgrade", "downloaded 2 packages of
// the upgrade, 1 was cached already", "all 3 packages of the upgrade were cached already".
std::string prefetch_message(const PrefetchSummary& summary);

} // namespace larkspur
