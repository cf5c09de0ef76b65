#pragma once

// Package files named by URL, fetched as pacman -U fetches them (alpm_fetch_pkgurl, with the
// detached signature when RemoteFileSigLevel asks for one): into the package cache, or into a
// private directory ahead of the cache that goes away with it, so that a look at what would be
// installed leaves nothing behind.

#include "alpm/handle.hpp"
#include "core/error.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace larkspur {

class PrivateCache {
public:
    // Creates `$TMPDIR/larkspur-fetch-XXXXXX` (or under /tmp), mode 0700 (handed to the
    // DownloadUser where libalpm's sandbox downloads as that user), and puts it first among the
    // handle's cache directories: libalpm downloads into the first one, and still finds what the
    // others hold.
    static Result<std::unique_ptr<PrivateCache>> create(const AlpmHandle& handle);

    PrivateCache(const PrivateCache&) = delete;
    PrivateCache& operator=(const PrivateCache&) = delete;
    // Removes the directory and everything in it.
    ~PrivateCache();

    const std::filesystem::path& path() const { return m_path; }

private:
    explicit PrivateCache(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// Fetches `urls` (unless the cache holds the file already, and its signature where one is
// needed) and gives the paths of the files, in libalpm's order. A signal during the download
// does not wait for it: what it left is removed (with `private_cache`, the directory; else the
// partial files of these URLs in the cache directories) and the process ends, as after an
// abandoned refresh. Run it under a SignalGuard.
Result<std::vector<std::string>> fetch_package_urls(const AlpmHandle& handle,
                                                    const std::vector<std::string>& urls,
                                                    const PrivateCache* private_cache = nullptr);

} // namespace larkspur
