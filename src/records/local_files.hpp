#pragma once

// The local database's entries and files lists read straight from its directory, without
// libalpm's load of every package's desc: what a question about files needs, and nothing else.

#include "config/pacman_conf.hpp"
#include "core/error.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// The most any file of a local database entry (desc, files) is read to: a files list of a
// hundred thousand paths is some 8 MiB.
inline constexpr std::size_t k_max_entry_file_bytes = std::size_t{64} << 20;

// One package directory of the local database, "<name>-<pkgver>-<pkgrel>" (LocalDbEntry is any
// entry of that directory, as the local index records it; LocalPackage a package libalpm read).
struct LocalPackageDir {
    std::string name;
    std::string version;
    std::string dir; // the entry's directory path
};

// The root and the local database of a configuration, as libalpm spells them: the root with
// one trailing '/', so that root + a listed path is the path pacman prints.
struct LocalPaths {
    std::string root;
    std::filesystem::path local_dir;
};

LocalPaths local_paths(const PacmanConfig& config);

// Every directory of the local database whose name splits (split_name_version), sorted by name
// as libalpm's package cache is. libalpm reads only those that also hold a desc: see has_desc.
Result<std::vector<LocalPackageDir>> list_package_dirs(const std::filesystem::path& local_dir);

bool has_desc(const LocalPackageDir& dir);

// The directory of the installed package called exactly `name`, if there is one.
Result<std::optional<LocalPackageDir>> find_package_dir(const std::filesystem::path& local_dir,
                                                        std::string_view name);

// "package 'NAME' is not installed": the error of every query about one installed package.
std::unexpected<Error> not_installed(std::string_view name);

// One line of %BACKUP%: a path relative to the root and the MD5 recorded for it.
struct BackupEntry {
    std::string path;
    std::string hash;
};

// An entry's files file: %FILES% (paths relative to the root, directories ending in '/') and
// %BACKUP%.
struct FileList {
    std::vector<std::string> files;
    std::vector<BackupEntry> backup;
};

// A missing files file is an empty list, as libalpm reads it; %FILES% comes in byte order, as
// libalpm sorts it. A files file that is not a regular file or is larger than
// k_max_entry_file_bytes is an error naming it.
Result<FileList> read_file_list(const std::filesystem::path& entry_dir);

// Whether the %FILES% section of a files file's `text` holds the line `path` exactly.
bool file_list_contains(std::string_view text, std::string_view path);

enum class Owners { first, all };

// The directories of `dirs` (as list_package_dirs gives them) that libalpm reads and whose files
// list holds `path`, in their order. With Owners::first only the first of them, and no entry
// after it needs to be read. The files lists are read on up to `threads` threads; a missing one
// lists nothing, as libalpm reads it; one that cannot be read (not a regular file, too large)
// among those the answer needs is an error naming it.
Result<std::vector<LocalPackageDir>> dirs_listing(const std::vector<LocalPackageDir>& dirs,
                                                  std::string_view path, Owners owners,
                                                  unsigned threads);

} // namespace larkspur
