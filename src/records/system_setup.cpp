#include "records/system_setup.hpp"

#include "core/text.hpp"
#include "records/build_facts.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <utility>

namespace larkspur {

namespace {

// A directory that alpm_initialize accepts, resolved as it resolves it.
std::optional<std::string> resolved_directory(const std::string& directory)
{
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    char resolved[PATH_MAX];
    if (::realpath(directory.c_str(), resolved) == nullptr)
        return std::nullopt;
    return with_trailing_slash(resolved);
}

// The repositories when the full program would set its handle up from `config` exactly so, and
// every database file is there, a regular file: pacman's warnings about a repository named twice
// or a database never downloaded are left to the full program.
std::optional<std::vector<RepositorySetup>> repositories_of(const PacmanConfig& config,
                                                            const std::string& db_path)
{
    // As root the download user is looked up; a name that is no user makes the handle fail.
    if (config.download_user && ::geteuid() == 0 &&
        ::getpwnam(config.download_user->c_str()) == nullptr)
        return std::nullopt;
    std::vector<RepositorySetup> repositories;
    std::set<std::string_view> names;
    for (const RepoConfig& repo : config.repos) {
        if (repo.name == "local" || !names.insert(repo.name).second)
            return std::nullopt;
        RepositorySetup repository{repo.name, repo.sig_level, sync_database_file(db_path, repo.name),
                                   repo.usage};
        struct stat info {};
        if (::stat(repository.database_file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return std::nullopt;
        repositories.push_back(std::move(repository));
    }
    return repositories;
}

} // namespace

std::optional<SystemSetup> system_setup()
{
    SystemSetup out;
    auto settings = load_settings(settings_path());
    if (!settings || settings->query_index != "on")
        return std::nullopt;
    out.settings = std::move(*settings);
    auto config = read_system_config(out.settings);
    if (!config)
        return std::nullopt;
    out.config = std::move(*config);
    const auto db_path = resolved_directory(out.config.db_path);
    if (!resolved_directory(out.config.root_dir) || !db_path)
        return std::nullopt;
    out.db_path = *db_path;
    auto repositories = repositories_of(out.config, out.db_path);
    // A directory that may not be trusted is left to the full program, which says so.
    out.index_directory = trusted_query_index_directory().path;
    if (!repositories || out.index_directory.empty())
        return std::nullopt;
    out.repositories = std::move(*repositories);
    out.gpg_dir = with_trailing_slash(out.config.gpg_dir);
    return out;
}

std::vector<std::string> cache_dirs_of(const SystemSetup& setup)
{
    std::vector<std::string> cache_dirs;
    for (const std::string& dir : setup.config.cache_dirs)
        cache_dirs.push_back(with_trailing_slash(dir));
    return cache_dirs;
}

Result<IndexedSyncDb> read_repository_index(const SystemSetup& setup,
                                            const RepositorySetup& repository,
                                            const std::function<bool(std::string_view)>& keep_desc)
{
    return read_sync_index(
        sync_index_file(setup.index_directory, repository.database_file),
        current_sources(repository.database_file, repository.sig_level, setup.gpg_dir, true),
        keep_desc);
}

Result<LocalPackages> read_local_packages(const SystemSetup& setup, Dependencies dependencies)
{
    const std::filesystem::path local_dir = setup.db_path + "local";
    return read_local_index(local_index_file(setup.index_directory, local_dir), local_dir,
                            alpm_compat::k_library_version, dependencies);
}

} // namespace larkspur
