#pragma once

// The package cache: the package files pacman keeps in its CacheDirs, listed on their own and
// beside the installed versions. Neither view changes the cache.

#include "config/settings_file.hpp"
#include "core/error.hpp"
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

// list-cache
Result<> run_list_cache(const Operands& operands);
// cached-versions [name]
Result<> run_cached_versions(const Operands& operands);

} // namespace larkspur
