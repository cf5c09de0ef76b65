#pragma once

// The system as the full program would set its libalpm handle up from the settings and
// pacman.conf, worked out without libalpm for the answers the front gives from the query
// index: the directories as libalpm resolves them, the repositories it would register, and the
// index files that stand for their databases.

#include "config/pacman_conf.hpp"
#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "records/index.hpp"
#include "records/local_index.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// One configured repository, as the full program would register and read it.
struct RepositorySetup {
    std::string name;
    int sig_level; // effective, as alpm_db_get_siglevel gives it
    std::string database_file;
    int usage; // alpm_db_usage_t bits
};

// What every front answer reads before any database.
struct SystemSetup {
    Settings settings;
    PacmanConfig config;
    std::string db_path; // resolved, with its trailing '/', as libalpm keeps it
    std::vector<RepositorySetup> repositories;
    std::filesystem::path index_directory;
    std::string gpg_dir;
};

// The settings, pacman.conf and the repositories, when the full program would read them without
// an error and use the query index: none for the query index turned off, settings or pacman.conf
// it refuses, a directory libalpm would not take, a repository named `local` or twice, a
// database never downloaded, an index directory that may not be trusted.
std::optional<SystemSetup> system_setup();

// The cache directories as libalpm holds them, each ending in '/'.
std::vector<std::string> cache_dirs_of(const SystemSetup& setup);

// The database's index, when it is whole, trusted and made from the sources libalpm validated,
// as they are now.
Result<IndexedSyncDb> read_repository_index(const SystemSetup& setup,
                                            const RepositorySetup& repository,
                                            const std::function<bool(std::string_view)>& keep_desc);

// The local database's index, when it is whole, trusted and made by this build's libalpm from
// the local database as it is now.
Result<LocalPackages> read_local_packages(const SystemSetup& setup, Dependencies dependencies);

} // namespace larkspur
