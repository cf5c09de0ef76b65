#pragma once

// Installed packages' files against the disk, as pacman -Qk and -Qkk check them.

#include "protocol/models.hpp"

#include <alpm.h>

#include <span>
#include <vector>

namespace larkspur {

// One record per package of `packages` (installed packages of `handle`), in their order, with
// empty lists for a package that passes:
// - `missing`: the paths of its files list that are gone (lstat fails), except those NoExtract
//   matches (pacman -Qk);
// - `modified`: what differs from the package's mtree (pacman -Qkk): "type" (and nothing else
//   for that path), "mode" (permission bits), "owner" (uid or gid), a symlink's target as
//   "checksum", and for all but directories "mtime", for regular files "size" and "checksum"
//   (SHA-256); the last three never for a backup file, whose change pacman expects. A package
//   without an mtree, or with one that cannot be read (not a regular file, too large, damaged),
//   has one entry, its mtree path with "no mtree".
// The work is spread over up to `threads` threads; each reads one package at a time and closes
// its mtree before it takes the next. The mtrees and the packages' files lists are read from the
// local database directly, not through libalpm.
std::vector<FileCheckPackage>
check_package_files(alpm_handle_t* handle, std::span<alpm_pkg_t* const> packages, unsigned threads);

} // namespace larkspur
