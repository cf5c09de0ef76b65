#pragma once

// The package cache: the package files pacman keeps in its CacheDirs, listed on their own and
// beside the installed versions, and cleaned by paccache's rules. Only clean-cache changes it.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "domain/cache_cleaning.hpp"
#include "domain/package_cache.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// Both read the CacheDirs of the settings' pacman.conf; the versions compare with the local
// database, and are only the files of package `name` when it is given.
Result<CacheListResponse> cache_listing(const Settings& settings);
Result<CachedVersionsResponse> cached_versions(const Settings& settings,
                                               const std::optional<std::string>& name);

// What clean-cache would remove: the KEEP newest versions of each installed package stay (and
// its installed version), the `uninstalled` newest of every other package.
Result<CacheCleaningResponse> cache_cleaning_preflight(const Settings& settings, CacheKeep keep);

// list-cache
Result<> run_list_cache(const Operands& operands);
// cached-versions [name]
Result<> run_cached_versions(const Operands& operands);
// preflight-clean-cache [keep] [uninstalled_keep]
Result<> run_preflight_clean_cache(const Operands& operands);
// clean-cache [keep] [uninstalled_keep] [plan]
Result<> run_clean_cache(const Operands& operands);

} // namespace larkspur
