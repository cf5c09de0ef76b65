#pragma once

// Package files of given versions, loaded as pacman -U loads them: what downgrade and undo
// install. Each comes from the package cache, or, when the cache lacks it, from the Arch Linux
// Archive, downloaded through libalpm as pacman -U URL downloads it.

#include "alpm/handle.hpp"
#include "alpm/interrupt.hpp"
#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "domain/package_urls.hpp"

#include <alpm.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkspur {

struct PackageVersion {
    std::string name;
    std::string version;

    bool operator==(const PackageVersion&) const = default;
};

using LoadedPackage = std::unique_ptr<alpm_pkg_t, decltype(&alpm_pkg_free)>;

// Where one wanted version comes from: a cached file, or else a file of the Archive.
struct PackageSource {
    PackageVersion package;
    std::filesystem::path cached_file; // empty when the version comes from the Archive
    std::string archive_url;           // the Archive's file, when it is not cached
};

struct PackageSources {
    std::vector<PackageSource> found; // in the order of the versions wanted
    // "no cached package NAME VERSION in the cache or the Archive", for each version in neither
    // place, in order.
    std::vector<std::string> missing;

    bool from_archive() const;
};

// Looks each of `wanted` up in the cache (the first file in pacman's search order) and, only
// when the cache lacks it, in the Archive's listing of its name (read_archive_listing, once a
// name): the file of that version for pacman.conf's architecture or "any", .zst before .xz.
// Errors: an unreadable cache directory; a listing that cannot be read, after "no cached
// package NAME VERSION: ".
Result<PackageSources> locate_package_versions(const AlpmHandle& handle, const Settings& settings,
                                               const std::vector<PackageVersion>& wanted);

// The files of `found` as pacman -U loads them, in order: a cached one with its signature
// checked as LocalFileSigLevel says, one of the Archive fetched as fetch_package_urls fetches
// (into the cache, or into `private_cache`; with its .sig where RemoteFileSigLevel asks for one)
// and checked as RemoteFileSigLevel says. Each file must hold the package it was found for.
// The first failure is the error: libalpm's download error, "loading 'FILE': ..." with libalpm's
// reason, or the mismatch.
Result<std::vector<LoadedPackage>> load_package_sources(const AlpmHandle& handle,
                                                        const std::vector<PackageSource>& found,
                                                        const PrivateCache* private_cache);

// Where a preview puts what it takes from the Archive: a private directory made on the handle
// for this run (PrivateCache), under a SignalGuard from before the directory is made until it is
// gone, so that no signal ends the run with it in place. The directory goes first.
struct PreviewDownloads {
    std::optional<SignalGuard> guard;
    std::unique_ptr<PrivateCache> cache;
};

// load_package_sources of `sources.found`. With `preview`, what comes from the Archive goes into
// its private directory (made only then, and kept until `preview` goes: it must outlive the
// loaded packages' use); without, into the package cache, the download streamed as a
// transaction streams it (the change itself, kept as pacman -U URL keeps its downloads).
Result<std::vector<LoadedPackage>> load_found_packages(const AlpmHandle& handle,
                                                       const PackageSources& sources,
                                                       PreviewDownloads* preview);

} // namespace larkspur
