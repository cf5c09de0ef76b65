#pragma once

// The Arch Linux Archive at the settings' archive_url: every package file the distribution
// published, at FIRST-LETTER/NAME/NAME-VERSION-ARCH.pkg.tar.{zst,xz} below it with a detached
// .sig beside each, and each directory listed by the server's index page (HTML).

#include "config/pacman_conf.hpp"
#include "config/settings_file.hpp"
#include "core/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// The most that is read of one listing: far above the largest directory of the Archive.
inline constexpr std::size_t k_max_archive_listing_bytes = std::size_t{8} << 20;

// One package file of the Archive.
struct ArchiveFile {
    std::string filename; // as the listing names it, the name the cache would give it too
    std::string version;  // "[epoch:]pkgver-pkgrel"
    std::string arch;
    std::string url;        // archive_url, FIRST-LETTER/NAME/ and the file name, percent-encoded
    bool is_signed = false; // the listing holds FILENAME.sig too
};

// The address of `name`'s directory in the Archive at `archive_url` (a '/' added when it lacks
// one). The address must be http:// or https:// with a host, and without a query or fragment:
// "the Archive's address (archive_url) must be an http:// or https:// URL without a query or
// fragment, not 'URL'".
Result<std::string> archive_directory_url(std::string_view archive_url, std::string_view name);

// `directory` and `filename` joined, each character outside those RFC 3986 allows in a path
// segment percent-encoded (the epoch's ':' is allowed).
std::string archive_file_url(std::string_view directory, std::string_view filename);

// The architectures whose files count: pacman.conf's, or the machine's (uname) when it names
// none; "any" always counts too.
std::vector<std::string> archive_architectures(const PacmanConfig& config);

// The package files of `name` that the index page `html` of `directory` links to: each link
// whose target, percent-decoded and without a leading "./", is a file name of exactly this
// package, NAME-[EPOCH:]PKGVER-PKGREL-ARCH.pkg.tar.zst or .xz, for one of `architectures` or
// "any". Every other link (another package, a directory, another site, "../", a script) is left
// out; the page is read as HTML that may be broken or hostile, never fetching anything. Ordered
// newest first by libalpm's version order, then by the order of `architectures` ("any" last),
// then .zst before .xz; a file linked twice is listed once.
std::vector<ArchiveFile> parse_archive_listing(std::string_view html, std::string_view directory,
                                               std::string_view name,
                                               const std::vector<std::string>& architectures);

// Fetches `name`'s index page (at most k_max_archive_listing_bytes, in the settings' HTTP time
// limit) and parses it. A directory the Archive does not have (404, 410) lists nothing. Errors:
// archive_directory_url's, and "reading the Archive's listing 'URL': " with the failure of the
// request or of the page.
Result<std::vector<ArchiveFile>>
read_archive_listing(const Settings& settings, std::string_view name,
                     const std::vector<std::string>& architectures);

} // namespace larkspur
