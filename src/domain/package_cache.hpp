#pragma once

// The package files pacman keeps in its CacheDirs, read by their file names.

#include "core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// Name and version as a package file's name spells them.
struct PackageFileName {
    std::string name;
    std::string version; // "[epoch:]pkgver-pkgrel"
};

// Splits "NAME-[EPOCH:]PKGVER-PKGREL-ARCH.pkg.tar[.EXT]" as makepkg names its packages; the
// name may hold dashes, the other parts cannot. Anything else is no package file: a signature
// ("….pkg.tar.zst.sig"), a download in progress ("….part"), a name makepkg would not write.
std::optional<PackageFileName> parse_package_file_name(std::string_view filename);

// A package file of the cache.
struct CacheFile {
    std::string name;
    std::string version;
    std::string filename;
    std::filesystem::path path; // the cache directory joined with `filename`
    std::int64_t size = 0;
};

// The package files of every directory of `cache_dirs` (regular files, or links to them,
// directly in the directory; a directory named twice is read once), ordered by name (byte
// order), then version (pacman's ordering), then file name, then the order of `cache_dirs`.
// A directory that does not exist holds nothing; one that cannot be read is an error naming it.
Result<std::vector<CacheFile>> read_package_cache(const std::vector<std::string>& cache_dirs);

// The package files of package `name` alone, ordered and with errors as read_package_cache.
Result<std::vector<CacheFile>> read_cached_package(const std::vector<std::string>& cache_dirs,
                                                   std::string_view name);

// The cached files holding exactly package `name` at `version` (the version as the file name
// spells it), in the order pacman searches its cache: the order of `cache_dirs`, then file name
// within a directory. Empty when there is none; errors as read_package_cache.
Result<std::vector<CacheFile>> find_cached_package(const std::vector<std::string>& cache_dirs,
                                                   std::string_view name, std::string_view version);

} // namespace larkspur
