#include "front/index_answers.hpp"

#include "alpm/sync_db/index.hpp"
#include "answers/repositories.hpp"
#include "config/pacman_conf.hpp"
#include "config/settings_file.hpp"
#include "core/json_write.hpp"
#include "protocol/operands.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

namespace larkspur {

namespace {

// A directory as libalpm keeps it: with a trailing '/'.
std::string with_slash(std::string directory)
{
    if (!directory.empty() && directory.back() != '/')
        directory.push_back('/');
    return directory;
}

// A directory that alpm_initialize accepts, resolved as it resolves it.
std::optional<std::string> resolved_directory(const std::string& directory)
{
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    char resolved[PATH_MAX];
    if (::realpath(directory.c_str(), resolved) == nullptr)
        return std::nullopt;
    return with_slash(resolved);
}

// One configured repository, as the full program would register and read it.
struct Repository {
    const RepoConfig* config;
    std::string database_file;
};

// The repositories when the full program would set its handle up from `config` exactly so, and
// every database file is there, a regular file: pacman's warnings about a repository named twice
// or a database never downloaded are left to the full program.
std::optional<std::vector<Repository>> repositories_of(const PacmanConfig& config)
{
    if (!resolved_directory(config.root_dir))
        return std::nullopt;
    const auto db_path = resolved_directory(config.db_path);
    if (!db_path)
        return std::nullopt;
    // As root the download user is looked up; a name that is no user makes the handle fail.
    if (config.download_user && ::geteuid() == 0 &&
        ::getpwnam(config.download_user->c_str()) == nullptr)
        return std::nullopt;
    std::vector<Repository> repositories;
    std::set<std::string_view> names;
    for (const RepoConfig& repo : config.repos) {
        if (repo.name == "local" || !names.insert(repo.name).second)
            return std::nullopt;
        Repository repository{&repo, *db_path + "sync/" + repo.name + ".db"};
        struct stat info {};
        if (::stat(repository.database_file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return std::nullopt;
        repositories.push_back(std::move(repository));
    }
    return repositories;
}

std::optional<std::string> sync_info(const Operands& operands)
{
    const auto name = operands.package_name(2, "package name");
    if (!name)
        return std::nullopt;
    const auto repo = operands.optional_text(3);
    const auto settings = load_settings(settings_path());
    if (!settings || settings->query_index != "on")
        return std::nullopt;
    const auto config = read_system_config(*settings);
    if (!config)
        return std::nullopt;
    const auto repositories = repositories_of(*config);
    const std::filesystem::path index_directory = query_index_directory();
    if (!repositories || index_directory.empty())
        return std::nullopt;
    const std::string gpg_dir = with_slash(config->gpg_dir);
    std::vector<std::string> cache_dirs;
    for (const std::string& dir : config->cache_dirs)
        cache_dirs.push_back(with_slash(dir));

    const auto wanted = [&](std::string_view candidate) { return candidate == *name; };
    for (const Repository& repository : *repositories) {
        if (repo && *repo != repository.config->name)
            continue;
        const auto indexed = read_sync_index(
            sync_index_file(index_directory, repository.database_file),
            current_sources(repository.database_file, repository.config->sig_level, gpg_dir, true),
            wanted);
        if (!indexed)
            return std::nullopt;
        if (const SyncEntry* found = find_sync_entry(indexed->packages.entries(), *name))
            return json::to_json(sync_details_of(*found, repository.config->name, cache_dirs)) +
                   "\n";
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> answer_from_index(std::span<const char* const> args)
{
    if (args.size() < 2)
        return std::nullopt;
    const std::string_view word = args[1];
    try {
        const Operands operands(args);
        if (word == "sync-info")
            return sync_info(operands);
    } catch (const std::exception&) {
        // Whatever went wrong here, the full program answers.
    }
    return std::nullopt;
}

} // namespace larkspur
