#pragma once

// The package cache: the package files pacman keeps in its CacheDirs, listed on their own and
// beside the installed versions. Neither view changes the cache.

#include "config/settings_file.hpp"
#include "domain/package_cache.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// The responses, built without writing anything; the handlers below write them. Both read the
// CacheDirs of the settings' pacman.conf; the versions compare with the local database.
Result<CacheListResponse> cache_listing(const Settings& settings);
Result<CachedVersionsResponse> cached_versions(const Settings& settings,
                                               const std::optional<std::string>& name);

Result<> list_cache(const Settings& settings);
// Only the files of package `name` when it is given.
Result<> list_cached_versions(const Settings& settings, const std::optional<std::string>& name);

} // namespace larkspur
