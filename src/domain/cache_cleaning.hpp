#pragma once

// Which package files of the cache go when it is cleaned by paccache's rules, and their removal.

#include "core/error.hpp"
#include "domain/package_cache.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace larkspur {

// Installed package name to its installed version.
using InstalledVersions = std::map<std::string, std::string, std::less<>>;

// How many versions of each package stay: `installed` of a package that is installed (its
// installed version always besides), `uninstalled` of one that is not.
struct CacheKeep {
    std::uint64_t installed = 3;
    std::uint64_t uninstalled = 0;
};

// The files of `files` (as read_package_cache orders them) that paccache -r -k removes: within
// one cache directory, the files of one package name and architecture are ranked by version and
// all but the newest `keep` go. A file holding the installed version of its package stays.
// The order of `files` is kept.
std::vector<CacheFile> select_cache_removals(const std::vector<CacheFile>& files,
                                             const InstalledVersions& installed, CacheKeep keep);

// One package file to remove, with the signature that goes with it.
struct CacheRemoval {
    CacheFile file;
    std::optional<std::filesystem::path> signature; // FILE.sig, when it is a file
    std::int64_t signature_size = 0;
};

struct CacheCleaning {
    std::vector<CacheRemoval> remove;
    std::size_t kept = 0;   // package files that stay
    std::int64_t freed = 0; // bytes of every file removed, signatures included
    std::string plan;       // SHA-256 of one "PATH\n" per package file removed, in order
};

// The cleaning of the package files in `cache_dirs`; errors as read_package_cache.
Result<CacheCleaning> plan_cache_cleaning(const std::vector<std::string>& cache_dirs,
                                          const InstalledVersions& installed, CacheKeep keep);

// Called with each file once it is removed.
using OnRemoved = std::function<void(const std::filesystem::path& path)>;

// Removes the files of `cleaning`, each package file before its signature, in order. `proceed`
// is asked before each package file and stops the removal with its error; a file that cannot
// be removed stops it too, naming the file. What was removed before stays removed.
Result<> remove_cache_files(const CacheCleaning& cleaning, const std::function<Result<>()>& proceed,
                            const OnRemoved& on_removed);

} // namespace larkspur
