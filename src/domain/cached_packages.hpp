#pragma once

// Package files of given versions from the package cache, loaded as pacman -U loads them: what
// downgrade and undo install.

#include "alpm/handle.hpp"
#include "core/error.hpp"

#include <alpm.h>

#include <memory>
#include <string>
#include <vector>

namespace larkspur {

struct PackageVersion {
    std::string name;
    std::string version;

    bool operator==(const PackageVersion&) const = default;
};

using LoadedPackage = std::unique_ptr<alpm_pkg_t, decltype(&alpm_pkg_free)>;

// "no cached package NAME VERSION" for each of `wanted` that no CacheDir holds, in order; an
// unreadable cache directory is the error.
Result<std::vector<std::string>> missing_from_cache(const AlpmHandle& handle,
                                                    const std::vector<PackageVersion>& wanted);

// The package files of `wanted` from the cache, as pacman -U loads them (the first file in
// pacman's search order, its signature checked as LocalFileSigLevel says), in order. Every
// version the cache lacks is named before any file is loaded, in one error: the texts of
// missing_from_cache joined by "; ".
Result<std::vector<LoadedPackage>> load_cached_packages(const AlpmHandle& handle,
                                                        const std::vector<PackageVersion>& wanted);

} // namespace larkspur
