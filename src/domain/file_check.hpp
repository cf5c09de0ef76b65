#pragma once

// Installed packages' files against the disk, as pacman -Qk and -Qkk check them.

#include "protocol/models.hpp"

#include <alpm.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace larkspur {

// What checking one package found: its record, and why its files could not be compared with
// its mtree, if they could not.
struct PackageFileCheck {
    FileCheckPackage record;
    std::optional<std::string> unchecked;
};

// One check per package of `packages` (installed packages of `handle`), in their order, with
// empty lists for a package that passes:
// - `missing`: the paths of its files list that are gone (lstat fails), except those NoExtract
//   matches (pacman -Qk);
// - `modified`: what differs from the package's mtree (pacman -Qkk): "type" (and nothing else
//   for that path), "mode" (permission bits), "owner" (uid or gid), a symlink's target as
//   "checksum", and for all but directories "mtime", for regular files "size" and "checksum"
//   (SHA-256); an entry of a backup file is marked `backup`, as pacman prints its changes as
//   "backup file:" lines. A package without an mtree, or with one that cannot be read (not a
//   regular file, too large, damaged), is `unchecked`, "no mtree file", and only its missing
//   files are listed.
// The work is spread over up to `threads` threads; each reads one package at a time and closes
// its mtree before it takes the next. The mtrees and the packages' files lists are read from the
// local database directly, not through libalpm.
std::vector<PackageFileCheck>
check_package_files(alpm_handle_t* handle, std::span<alpm_pkg_t* const> packages, unsigned threads);

} // namespace larkspur
