#pragma once

// The local database's entries and files lists read straight from its directory, without
// libalpm's load of every package's desc: what a question about files needs, and nothing else.

#include "config/pacman_conf.hpp"
#include "core/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// One package directory of the local database, "<name>-<pkgver>-<pkgrel>".
struct LocalEntry {
    std::string name;
    std::string version;
    std::filesystem::path dir;
};

// The root and the local database of a configuration, as libalpm spells them: the root with
// one trailing '/', so that root + a listed path is the path pacman prints.
struct LocalPaths {
    std::string root;
    std::filesystem::path local_dir;
};

LocalPaths local_paths(const PacmanConfig& config);

// Splits an entry's directory name as libalpm does: the version is the last two dash-separated
// parts. Nothing when the name does not split that way.
std::optional<LocalEntry> split_entry_name(std::string_view dir_name);

// Every package directory of the local database that libalpm would read (a directory with a
// desc, whose name splits), sorted by name as libalpm's package cache is.
Result<std::vector<LocalEntry>> list_local_entries(const std::filesystem::path& local_dir);

// The entry of the installed package called exactly `name`, if there is one.
Result<std::optional<LocalEntry>> find_local_entry(const std::filesystem::path& local_dir,
                                                   std::string_view name);

// An entry's files file: %FILES% (paths relative to the root, directories ending in '/') and
// the paths of %BACKUP% (without their checksums).
struct FileList {
    std::vector<std::string> files;
    std::vector<std::string> backup;
};

// A missing files file is an empty list, as libalpm reads it.
Result<FileList> read_file_list(const std::filesystem::path& entry_dir);

// Whether the %FILES% section of a files file's `text` holds the line `path` exactly.
bool file_list_contains(std::string_view text, std::string_view path);

} // namespace larkspur
