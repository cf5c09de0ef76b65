#include "front/index_answers.hpp"

#include "alpm/compat.hpp"
#include "alpm/sync_db/index.hpp"
#include "alpm/sync_db/local_index.hpp"
#include "answers/installed.hpp"
#include "answers/orphans.hpp"
#include "answers/repositories.hpp"
#include "answers/updates.hpp"
#include "config/pacman_conf.hpp"
#include "config/settings_file.hpp"
#include "core/json_write.hpp"
#include "core/vercmp.hpp"
#include "protocol/operands.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
    std::string name;
    int sig_level; // effective, as alpm_db_get_siglevel gives it
    std::string database_file;
    int usage; // alpm_db_usage_t bits
};

// What both queries read before any database: the settings, pacman.conf and the repositories,
// when the full program would read them without an error and use the index.
struct Setup {
    Settings settings;
    PacmanConfig config;
    std::string db_path; // resolved, with its trailing '/', as libalpm keeps it
    std::vector<Repository> repositories;
    std::filesystem::path index_directory;
    std::string gpg_dir;
};

// The repositories when the full program would set its handle up from `config` exactly so, and
// every database file is there, a regular file: pacman's warnings about a repository named twice
// or a database never downloaded are left to the full program.
std::optional<std::vector<Repository>> repositories_of(const PacmanConfig& config,
                                                       const std::string& db_path)
{
    // As root the download user is looked up; a name that is no user makes the handle fail.
    if (config.download_user && ::geteuid() == 0 &&
        ::getpwnam(config.download_user->c_str()) == nullptr)
        return std::nullopt;
    std::vector<Repository> repositories;
    std::set<std::string_view> names;
    for (const RepoConfig& repo : config.repos) {
        if (repo.name == "local" || !names.insert(repo.name).second)
            return std::nullopt;
        Repository repository{repo.name, repo.sig_level, db_path + "sync/" + repo.name + ".db",
                              repo.usage};
        struct stat info {};
        if (::stat(repository.database_file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return std::nullopt;
        repositories.push_back(std::move(repository));
    }
    return repositories;
}

std::optional<Setup> setup()
{
    Setup out;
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
    out.gpg_dir = with_slash(out.config.gpg_dir);
    return out;
}

// The cache directories as libalpm holds them, each ending in '/'.
std::vector<std::string> cache_dirs_of(const Setup& setup)
{
    std::vector<std::string> cache_dirs;
    for (const std::string& dir : setup.config.cache_dirs)
        cache_dirs.push_back(with_slash(dir));
    return cache_dirs;
}

// The database's index, when it is whole, trusted and made from the sources libalpm validated,
// as they are now.
Result<IndexedSyncDb> read_index(const Setup& setup, const Repository& repository,
                                 const std::function<bool(std::string_view)>& keep_desc)
{
    return read_sync_index(
        sync_index_file(setup.index_directory, repository.database_file),
        current_sources(repository.database_file, repository.sig_level, setup.gpg_dir, true),
        keep_desc);
}

// The local database's index, when it is whole, trusted and made by this build's libalpm from
// the local database as it is now.
Result<LocalPackages> read_local(const Setup& setup, Dependencies dependencies)
{
    const std::filesystem::path local_dir = setup.db_path + "local";
    return read_local_index(local_index_file(setup.index_directory, local_dir), local_dir,
                            alpm_compat::k_library_version, dependencies);
}

std::optional<std::string> sync_info(const Operands& operands)
{
    const auto name = operands.package_name(2, "package name");
    if (!name)
        return std::nullopt;
    const auto repo = operands.optional_text(3);
    const auto ready = setup();
    if (!ready)
        return std::nullopt;
    const std::vector<std::string> cache_dirs = cache_dirs_of(*ready);

    const auto wanted = [&](std::string_view candidate) { return candidate == *name; };
    for (const Repository& repository : ready->repositories) {
        if (repo && *repo != repository.name)
            continue;
        const auto indexed = read_index(*ready, repository, wanted);
        if (!indexed)
            return std::nullopt;
        if (const SyncEntry* found = find_sync_entry(indexed->packages.entries(), *name))
            return json::to_json(sync_details_of(*found, repository.name, cache_dirs)) + "\n";
    }
    return std::nullopt;
}

std::optional<std::string> search(const Operands& operands)
{
    const auto options = search_options_of(operands);
    if (!options)
        return std::nullopt;
    const auto ready = setup();
    if (!ready)
        return std::nullopt;
    std::vector<std::string> names;
    std::vector<IndexedSyncDb> indexes;
    names.reserve(ready->repositories.size());
    indexes.reserve(ready->repositories.size());
    for (const Repository& repository : ready->repositories) {
        auto indexed = read_index(*ready, repository, {});
        if (!indexed)
            return std::nullopt;
        names.push_back(repository.name);
        indexes.push_back(std::move(*indexed));
    }
    const SearchQuery query(options->query);
    std::vector<SearchMatch> matches;
    for (std::size_t i = 0; i < indexes.size(); ++i)
        query.add_matches(matches, names[i], indexes[i].packages.entries());

    // As the full program reads the local database only once something matched.
    LocalPackages local;
    std::unordered_map<std::string_view, std::string_view> installed;
    if (!matches.empty()) {
        auto indexed = read_local(*ready, Dependencies::skipped);
        if (!indexed)
            return std::nullopt;
        local = std::move(*indexed);
        for (const LocalPackage& package : local.packages)
            installed.emplace(package.name, package.version);
    }
    return json::to_json(search_answer(
               std::move(matches), *options,
               [&](std::string_view name) -> std::optional<std::string> {
                   const auto found = installed.find(name);
                   if (found == installed.end())
                       return std::nullopt;
                   return std::string(found->second);
               },
               names)) +
           "\n";
}

// Every sync database's index, and the lookup the full program makes of them: each name to the
// first registered database whose archive holds it.
struct RepositoryLookup {
    std::vector<IndexedSyncDb> indexes;
    std::vector<std::string> names;
    std::unordered_map<std::string_view, const std::string*> holder;

    const std::string* operator()(std::string_view name) const
    {
        const auto found = holder.find(name);
        return found == holder.end() ? nullptr : found->second;
    }
};

std::optional<RepositoryLookup> repository_lookup(const Setup& setup)
{
    RepositoryLookup lookup;
    lookup.indexes.reserve(setup.repositories.size());
    for (const Repository& repository : setup.repositories) {
        auto indexed = read_index(setup, repository, {});
        if (!indexed)
            return std::nullopt;
        lookup.indexes.push_back(std::move(*indexed));
        lookup.names.push_back(repository.name);
    }
    for (std::size_t i = 0; i < lookup.indexes.size(); ++i)
        for (const std::string_view name : lookup.indexes[i].names)
            lookup.holder.try_emplace(name, &setup.repositories[i].name);
    return lookup;
}

std::optional<std::string> list_installed(const Operands& operands)
{
    const auto options = list_installed_options_of(operands);
    if (!options)
        return std::nullopt;
    const auto ready = setup();
    if (!ready)
        return std::nullopt;
    const auto lookup = repository_lookup(*ready);
    if (!lookup)
        return std::nullopt;
    const auto local = read_local(*ready, Dependencies::skipped);
    if (!local)
        return std::nullopt;
    return json::to_json(installed_answer(local->packages, *options, std::cref(*lookup),
                                          lookup->names, ready->config.warnings)) +
           "\n";
}

std::optional<std::string> list_orphans()
{
    const auto ready = setup();
    if (!ready)
        return std::nullopt;
    const auto lookup = repository_lookup(*ready);
    if (!lookup)
        return std::nullopt;
    const auto local = read_local(*ready, Dependencies::read);
    if (!local)
        return std::nullopt;
    return json::to_json(orphan_answer(orphans_of(local->packages), std::cref(*lookup))) + "\n";
}

std::optional<std::string> package_info(const Operands& operands)
{
    const auto name = operands.package_name(2, "package name");
    if (!name)
        return std::nullopt;
    const auto ready = setup();
    if (!ready)
        return std::nullopt;
    const auto local = read_local(*ready, Dependencies::read);
    if (!local)
        return std::nullopt;
    const auto found = std::ranges::find(local->packages, *name, &LocalPackage::name);
    if (found == local->packages.end())
        return std::nullopt;
    // As the full program looks the name up: among the names in each database's archive, every
    // database read, the first registered one holding it.
    std::optional<std::string> repository;
    for (const Repository& each : ready->repositories) {
        const auto indexed = read_index(*ready, each, {});
        if (!indexed)
            return std::nullopt;
        if (!repository && std::ranges::find(indexed->names, *name) != indexed->names.end())
            repository = each.name;
    }
    return json::to_json(package_details_of(*found, std::move(repository))) + "\n";
}

// As the full program checks: the first registered database holding the installed name offers
// its version when it is newer, with the desc kept of installed names only.
std::optional<std::string> check_updates()
{
    const auto ready = setup();
    if (!ready)
        return std::nullopt;
    const auto local = read_local(*ready, Dependencies::skipped);
    if (!local)
        return std::nullopt;
    std::unordered_set<std::string_view> installed_names;
    for (const LocalPackage& package : local->packages)
        installed_names.insert(package.name);
    const auto installed = [&](std::string_view name) { return installed_names.contains(name); };
    std::vector<IndexedSyncDb> indexes;
    indexes.reserve(ready->repositories.size());
    for (const Repository& repository : ready->repositories) {
        auto indexed = read_index(*ready, repository, installed);
        if (!indexed)
            return std::nullopt;
        indexes.push_back(std::move(*indexed));
    }
    const IgnoreRules rules = ignore_rules_of(ready->config, ready->settings);
    const std::vector<std::string> cache_dirs = cache_dirs_of(*ready);

    UpdatesResponse response;
    response.warnings = ready->config.warnings;
    for (const LocalPackage& package : local->packages) {
        const SyncEntry* newer = nullptr;
        std::size_t held_by = 0;
        for (; held_by < indexes.size(); ++held_by)
            if ((newer = find_sync_entry(indexes[held_by].packages.entries(), package.name)))
                break;
        if (!newer || vercmp(newer->version, package.version) <= 0)
            continue;
        const Repository& repository = ready->repositories[held_by];
        const SyncDescFields fields = parse_sync_desc(newer->desc);
        const bool ignored =
            rules(newer->name, fields.groups) || rules(package.name, package.groups);
        add_pending_update(response, {.name = package.name,
                                      .current_version = package.version,
                                      .new_version = newer->version,
                                      .repository = &repository.name,
                                      .usage = repository.usage,
                                      .ignored = ignored,
                                      .download_size = download_size_of(cache_dirs, fields),
                                      .current_size = package.installed_size,
                                      .new_size = fields.installed_size});
    }
    return json::to_json(response) + "\n";
}

} // namespace

bool is_indexed_query(std::span<const char* const> args)
{
    if (args.size() < 2)
        return false;
    const std::string_view word = args[1];
    return word == "sync-info" || word == "search" || word == "list-installed" ||
           word == "package-info" || word == "list-orphans" || word == "check-updates";
}

std::optional<std::string> answer_from_index(std::span<const char* const> args)
{
    if (args.size() < 2)
        return std::nullopt;
    const std::string_view word = args[1];
    try {
        const Operands operands(args);
        // An operand beyond those the query takes is the full program's usage error.
        const auto takes = [&](std::size_t taken) {
            return operands.refuse_beyond(taken).has_value();
        };
        if (word == "sync-info")
            return takes(2) ? sync_info(operands) : std::nullopt;
        if (word == "search")
            return takes(6) ? search(operands) : std::nullopt;
        if (word == "list-installed")
            return takes(7) ? list_installed(operands) : std::nullopt;
        if (word == "package-info")
            return takes(1) ? package_info(operands) : std::nullopt;
        if (word == "list-orphans")
            return takes(0) ? list_orphans() : std::nullopt;
        if (word == "check-updates")
            return takes(0) ? check_updates() : std::nullopt;
    } catch (const std::exception&) {
        // Whatever went wrong here, the full program answers.
    }
    return std::nullopt;
}

} // namespace larkspur
