#include "packages.hpp"

#include "alpm/callbacks.hpp"
#include "alpm/courses.hpp"
#include "alpm/interrupt.hpp"
#include "alpm/package_text.hpp"
#include "core/file_io.hpp"
#include "core/package_name.hpp"
#include "domain/cached_packages.hpp"
#include "domain/change_summary.hpp"
#include "domain/package_urls.hpp"
#include "protocol/events.hpp"
#include "protocol/output.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace larkspur {

namespace {

// A target split at its first '/': the repository it names, if any, and the package name.
struct Target {
    std::optional<std::string> repo;
    std::string name;
};

Target split_target(const std::string& text)
{
    const auto slash = text.find('/');
    if (slash == std::string::npos)
        return {std::nullopt, text};
    return {text.substr(0, slash), text.substr(slash + 1)};
}

// Every message of a failed check, joined, as one error.
Result<> failure_of(const std::vector<std::string>& problems)
{
    if (problems.empty())
        return {};
    std::string message;
    for (const auto& problem : problems)
        message += (message.empty() ? "" : "; ") + problem;
    return fail(std::move(message));
}

// --- Install targets ---

alpm_db_t* find_sync_db(const AlpmHandle& handle, std::string_view repo)
{
    for (alpm_list_t* item = handle.sync_dbs(); item != nullptr; item = item->next) {
        auto* db = static_cast<alpm_db_t*>(item->data);
        if (repo == alpm_db_get_name(db))
            return db;
    }
    return nullptr;
}

// The databases a target is looked up in: the one it names, or all of them. Owns the list
// when it made one, and gives a named repository the install usage for as long as it lives,
// as pacman does: naming the repository is asking to install from it.
class TargetDatabases {
public:
    TargetDatabases(const AlpmHandle& handle, alpm_db_t* named)
        : m_list(named != nullptr ? alpm_list_add(nullptr, named) : handle.sync_dbs()),
          m_named(named)
    {
        if (m_named != nullptr && alpm_db_get_usage(m_named, &m_usage) == 0)
            alpm_db_set_usage(m_named, m_usage | ALPM_DB_USAGE_INSTALL);
    }
    TargetDatabases(const TargetDatabases&) = delete;
    TargetDatabases& operator=(const TargetDatabases&) = delete;
    ~TargetDatabases()
    {
        if (m_named != nullptr) {
            alpm_db_set_usage(m_named, m_usage);
            alpm_list_free(m_list);
        }
    }

    alpm_list_t* list() const { return m_list; }

private:
    alpm_list_t* m_list;
    alpm_db_t* m_named;
    int m_usage = 0;
};

// Whether one of `dbs` offers `name` the way pacman -S finds a target: as a package or a
// provider in a database used for installing, or as a group in any.
bool offers(alpm_list_t* dbs, const std::string& name)
{
    for (alpm_list_t* item = dbs; item != nullptr; item = item->next) {
        auto* db = static_cast<alpm_db_t*>(item->data);
        int usage = 0;
        alpm_db_get_usage(db, &usage);
        if ((usage & (ALPM_DB_USAGE_INSTALL | ALPM_DB_USAGE_UPGRADE)) != 0 &&
            alpm_find_satisfier(alpm_db_get_pkgcache(db), name.c_str()) != nullptr)
            return true;
        if (alpm_db_get_group(db, name.c_str()) != nullptr)
            return true;
    }
    return false;
}

Result<> check_install_targets(const AlpmHandle& handle, const std::vector<std::string>& names)
{
    std::vector<std::string> problems;
    for (const auto& text : names) {
        const Target target = split_target(text);
        alpm_db_t* named = nullptr;
        if (target.repo) {
            named = find_sync_db(handle, *target.repo);
            if (named == nullptr) {
                problems.push_back("database not found: " + *target.repo);
                continue;
            }
        }
        const TargetDatabases dbs(handle, named);
        if (!offers(dbs.list(), target.name))
            problems.push_back("target not found: " + target.name);
    }
    // A database that was never downloaded or cannot be read offers nothing: say so, or the
    // missing target is a riddle.
    if (!problems.empty())
        for (auto& warning : load_sync_databases(handle).warnings)
            problems.push_back(std::move(warning));
    return failure_of(problems);
}

Result<> add_sync_package(alpm_handle_t* handle, alpm_pkg_t* package)
{
    if (alpm_add_pkg(handle, package) == 0 || alpm_errno(handle) == ALPM_ERR_TRANS_DUP_TARGET)
        return {};
    return std::unexpected(
        alpm_failure(handle, "adding '" + std::string(alpm_pkg_get_name(package)) + "'"));
}

// A group's members as pacman -S --noconfirm takes them: all of them, the ignored ones left out
// (libalpm asks about each, and the fixed answer's line names it).
Result<> add_group(alpm_handle_t* handle, alpm_list_t* dbs, const std::string& group)
{
    std::unique_ptr<alpm_list_t, decltype(&alpm_list_free)> members(
        alpm_find_group_pkgs(dbs, group.c_str()), &alpm_list_free);
    for (alpm_list_t* item = members.get(); item != nullptr; item = item->next)
        if (auto added = add_sync_package(handle, static_cast<alpm_pkg_t*>(item->data)); !added)
            return added;
    return {};
}

// The targets of pacman -S: each name as a package or provider (libalpm picks among several
// providers by the fixed answer), else as a group; the sync databases checked first, as pacman
// checks them before any sync operation. An ignored target is left out by the fixed answer.
AddTargets install_targets(const AlpmHandle& handle, std::vector<std::string> names)
{
    return [&handle, names = std::move(names)](alpm_handle_t* raw) -> Result<> {
        if (auto valid = check_sync_databases(raw); !valid)
            return valid;
        for (const auto& text : names) {
            const Target target = split_target(text);
            const TargetDatabases dbs(handle,
                                      target.repo ? find_sync_db(handle, *target.repo) : nullptr);
            alpm_pkg_t* package = alpm_find_dbs_satisfier(raw, dbs.list(), target.name.c_str());
            if (package == nullptr && alpm_errno(raw) == ALPM_ERR_PKG_IGNORED)
                continue;
            auto added = package != nullptr ? add_sync_package(raw, package)
                                            : add_group(raw, dbs.list(), target.name);
            if (!added)
                return added;
        }
        return {};
    };
}

// --- Removal targets ---

// The installed packages a removal target stands for: the package of that name, else the
// members of the installed group of that name, as pacman -R takes them.
std::vector<std::string> installed_targets(const AlpmHandle& handle, const std::string& name)
{
    if (alpm_db_get_pkg(handle.local_db(), name.c_str()) != nullptr)
        return {name};
    alpm_group_t* group = alpm_db_get_group(handle.local_db(), name.c_str());
    return group != nullptr ? names_of(group->packages) : std::vector<std::string>{};
}

Result<std::vector<std::string>> removal_names(const AlpmHandle& handle,
                                               const std::vector<std::string>& names)
{
    std::vector<std::string> problems;
    std::vector<std::string> packages;
    for (const auto& name : names) {
        auto found = installed_targets(handle, name);
        if (found.empty())
            problems.push_back("target not found: " + name);
        for (auto& package : found)
            if (std::ranges::find(packages, package) == packages.end())
                packages.push_back(std::move(package));
    }
    for (auto& held : held_packages(handle, packages))
        problems.push_back(std::move(held));
    if (auto checked = failure_of(problems); !checked)
        return std::unexpected(std::move(checked.error()));
    return packages;
}

AddTargets removal_targets(std::vector<std::string> packages)
{
    return [packages = std::move(packages)](alpm_handle_t* raw) -> Result<> {
        for (const auto& name : packages) {
            alpm_pkg_t* package = alpm_db_get_pkg(alpm_get_localdb(raw), name.c_str());
            if (package == nullptr || (alpm_remove_pkg(raw, package) != 0 &&
                                       alpm_errno(raw) != ALPM_ERR_TRANS_DUP_TARGET))
                return std::unexpected(alpm_failure(raw, "adding '" + name + "'"));
        }
        return {};
    };
}

// --- The closing line ---

// What the prepared transaction holds, for the closing line.
struct Changes {
    std::vector<std::string> added;
    std::vector<std::string> removed;
};

CheckPrepared noting_changes(Changes& changes, CheckPrepared check = {})
{
    return [&changes, check = std::move(check)](const Transaction& transaction) -> Result<> {
        if (check)
            if (auto checked = check(transaction); !checked)
                return checked;
        changes.added = names_of(transaction.additions());
        changes.removed = names_of(transaction.removals());
        return {};
    };
}

constexpr int k_install_flags = ALPM_TRANS_FLAG_NEEDED;
constexpr int k_removal_flags = ALPM_TRANS_FLAG_RECURSE;

// --- Plans: each checks its targets, then says how they are added ---

Result<TransactionPlan> install_plan(const AlpmHandle& handle,
                                     const std::vector<std::string>& names)
{
    if (auto checked = check_install_targets(handle, names); !checked)
        return std::unexpected(std::move(checked.error()));
    return TransactionPlan{.flags = k_install_flags,
                           .add_targets = install_targets(handle, names),
                           .details = Details::named,
                           .unresolvable = Unresolvable::refused};
}

Result<TransactionPlan> removal_plan(const AlpmHandle& handle,
                                     const std::vector<std::string>& names)
{
    auto packages = removal_names(handle, names);
    if (!packages)
        return std::unexpected(std::move(packages.error()));
    return TransactionPlan{.flags = k_removal_flags,
                           .add_targets = removal_targets(std::move(*packages)),
                           .details = Details::named};
}

// The file of NAME VERSION: from the cache, its signature checked as LocalFileSigLevel says, or
// else from the Archive (into `preview`'s directory, when given), checked as RemoteFileSigLevel
// says.
Result<TransactionPlan> downgrade_plan(const AlpmHandle& handle, const Settings& settings,
                                       const std::string& name, const std::string& version,
                                       PreviewDownloads* preview)
{
    auto sources = locate_package_versions(handle, settings, {{name, version}});
    if (!sources)
        return std::unexpected(std::move(sources.error()));
    if (!sources->missing.empty())
        return fail(sources->missing.front());
    auto loaded = load_found_packages(handle, *sources, preview);
    if (!loaded)
        return std::unexpected(std::move(loaded.error()));
    // Freed with the plan unless added; once added it belongs to the transaction, which frees
    // it when released.
    auto package = std::make_shared<LoadedPackage>(std::move(loaded->front()));
    const auto add_file = [package](alpm_handle_t* raw) -> Result<> {
        if (alpm_add_pkg(raw, package->get()) != 0)
            return std::unexpected(alpm_failure(
                raw, "adding '" + std::string(alpm_pkg_get_name(package->get())) + "'"));
        (void)package->release();
        return {};
    };
    return TransactionPlan{
        .add_targets = add_file, .details = Details::named, .unresolvable = Unresolvable::refused};
}

// --- Package files and URLs ---

// Loads `path` as pacman -U loads it, its signature checked at `level`; the problem is named
// instead when it cannot be loaded.
std::optional<LoadedPackage> load_file(const AlpmHandle& handle, const std::string& path, int level,
                                       std::vector<std::string>& problems)
{
    alpm_pkg_t* loaded = nullptr;
    if (alpm_pkg_load(handle.get(), path.c_str(), 1, level, &loaded) != 0) {
        problems.push_back(alpm_failure(handle.get(), "loading '" + path + "'").message);
        return std::nullopt;
    }
    return LoadedPackage(loaded, &alpm_pkg_free);
}

// The files of pacman -U FILES URLS: the URLs fetched (into the cache, or the private cache the
// handle has first), then every file loaded, the local ones checked as LocalFileSigLevel says,
// the fetched ones as RemoteFileSigLevel says. Every file that fails is named, in one error,
// before a transaction starts.
Result<TransactionPlan> file_install_plan(const AlpmHandle& handle,
                                          const PackageFileTargets& targets,
                                          const PrivateCache* private_cache)
{
    std::vector<std::string> fetched;
    if (!targets.urls.empty()) {
        auto paths = fetch_package_urls(handle, targets.urls, private_cache);
        if (!paths)
            return std::unexpected(std::move(paths.error()));
        fetched = std::move(*paths);
    }
    std::vector<std::string> problems;
    auto packages = std::make_shared<std::vector<LoadedPackage>>();
    const auto load_all = [&](const std::vector<std::string>& paths, int level) {
        for (const auto& path : paths)
            if (auto loaded = load_file(handle, path, level, problems))
                packages->push_back(std::move(*loaded));
    };
    load_all(targets.files, alpm_option_get_local_file_siglevel(handle.get()));
    load_all(fetched, alpm_option_get_remote_file_siglevel(handle.get()));
    // Two files of one package are two targets of one name, which pacman -U refuses too.
    std::vector<std::string> names;
    for (const auto& package : *packages) {
        std::string name = alpm_pkg_get_name(package.get());
        if (std::ranges::find(names, name) != names.end()) {
            if (std::ranges::find(problems, "duplicate target: " + name) == problems.end())
                problems.push_back("duplicate target: " + name);
        } else {
            names.push_back(std::move(name));
        }
    }
    if (auto checked = failure_of(problems); !checked)
        return std::unexpected(std::move(checked.error()));
    // Freed with the plan unless added; once added a package belongs to the transaction, which
    // frees it when released.
    const auto add_files = [packages](alpm_handle_t* raw) -> Result<> {
        for (auto& package : *packages) {
            if (alpm_add_pkg(raw, package.get()) != 0)
                return std::unexpected(alpm_failure(
                    raw, "adding '" + std::string(alpm_pkg_get_name(package.get())) + "'"));
            (void)package.release();
        }
        return {};
    };
    return TransactionPlan{
        .add_targets = add_files, .details = Details::named, .unresolvable = Unresolvable::refused};
}

// The operand checks of install-file and its preflight, before anything is read: each target an
// absolute path of a regular file or an http(s) URL. Usage errors.
Result<PackageFileTargets> check_file_targets(const std::vector<std::string>& targets)
{
    if (targets.empty())
        return fail_usage("missing operand: package files");
    PackageFileTargets checked;
    for (const auto& target : targets) {
        const auto invalid = [&](std::string_view why) {
            return fail_usage("invalid package file '" + target + "': " + std::string(why));
        };
        if (target.starts_with("http://") || target.starts_with("https://")) {
            const auto host = target.find("://") + 3;
            if (host == target.size() || target[host] == '/')
                return invalid("a URL without a host");
            checked.urls.push_back(target);
            continue;
        }
        if (target.find("://") != std::string::npos)
            return invalid("only http:// and https:// URLs are taken");
        if (!target.starts_with('/'))
            return invalid("not an absolute path or an http:// or https:// URL");
        struct stat status {};
        if (::stat(target.c_str(), &status) != 0)
            return invalid(error_text(errno));
        if (!S_ISREG(status.st_mode))
            return invalid(S_ISDIR(status.st_mode) ? error_text(EISDIR)
                                                   : error_text(k_not_regular_file));
        checked.files.push_back(target);
    }
    return checked;
}

// Whether a command reads the plan of a preflight after its targets: the change does, its
// preflight, which makes that plan, does not.
enum class TakesPlan { no, yes };

// The plan at `position` for a command that takes one, else none.
Result<std::optional<std::string>> plan_operand(const Operands& operands, std::size_t position,
                                                TakesPlan takes)
{
    if (takes == TakesPlan::no)
        return std::nullopt;
    return operands.plan(position);
}

// The TARGETS operand of install-file and its preflight, and the plan after it for the one that
// takes it.
template <class Handler>
Result<> with_file_targets(const Operands& operands, TakesPlan takes, Handler handler)
{
    auto targets = check_file_targets(operands.name_list(2));
    if (!targets)
        return std::unexpected(std::move(targets.error()));
    const auto confirmed = plan_operand(operands, 3, takes);
    if (!confirmed)
        return std::unexpected(std::move(confirmed.error()));
    return with_settings(
        [&](const Settings& settings) { return handler(settings, *targets, *confirmed); });
}

// Whether a target may name its repository ("extra/name").
enum class RepoPrefix { allowed, refused };

// The operand checks, before anything is read: at least one name, and each a package name,
// with one "repo/" in front where allowed. Usage errors.
Result<> check_target_names(const std::vector<std::string>& names, RepoPrefix prefix)
{
    if (names.empty())
        return fail_usage("missing operand: package names");
    for (const auto& text : names) {
        const Target target = prefix == RepoPrefix::allowed ? split_target(text) : Target{{}, text};
        if (!is_package_name(target.name) || (target.repo && target.repo->empty()))
            return fail_usage(
                "invalid package name '" + text +
                "': a name is made of letters, digits and @ . _ + -" +
                (prefix == RepoPrefix::allowed ? ", after one optional 'repo/'" : ""));
    }
    return {};
}

// Runs the plan, when it is the `confirmed` one if that is given; the closing message names what
// it installed and removed.
template <class MakePlan>
Result<> run_noting_changes(const Settings& settings, const std::optional<std::string>& confirmed,
                            MakePlan make_plan)
{
    Changes changes;
    return streamed([&] {
        return run_plan(
            settings,
            [&](const AlpmHandle& handle) -> Result<TransactionPlan> {
                auto plan = make_plan(handle);
                if (!plan)
                    return plan;
                plan->check_prepared = noting_changes(changes, std::move(plan->check_prepared));
                return plan;
            },
            [&](const TransactionSummary& summary) -> std::string {
                if (summary.nothing_to_do)
                    return "there is nothing to do";
                return changes_text(changes.added, changes.removed);
            },
            confirmed);
    });
}

// The name list of the install and remove commands and their preflights, and the plan after it
// for a command that takes it, checked before the settings are read.
template <class Handler>
Result<> with_target_names(const Operands& operands, RepoPrefix prefix, TakesPlan takes,
                           Handler handler)
{
    const auto names = operands.name_list(2);
    if (auto valid = check_target_names(names, prefix); !valid)
        return valid;
    const auto confirmed = plan_operand(operands, 3, takes);
    if (!confirmed)
        return std::unexpected(std::move(confirmed.error()));
    return with_settings(
        [&](const Settings& settings) { return handler(settings, names, *confirmed); });
}

struct CachedTarget {
    std::string name;
    std::string version;
};

// The NAME VERSION operands of downgrade and its preflight, and the plan after them for the one
// that takes it.
template <class Handler>
Result<> with_cached_target(const Operands& operands, TakesPlan takes, Handler handler)
{
    auto name = operands.required_text(2, "package name");
    if (!name)
        return std::unexpected(std::move(name.error()));
    auto version = operands.required_text(3, "version");
    if (!version)
        return std::unexpected(std::move(version.error()));
    if (auto valid = check_target_names({*name}, RepoPrefix::refused); !valid)
        return valid;
    if (version->empty())
        return fail_usage("missing operand: version");
    const auto confirmed = plan_operand(operands, 4, takes);
    if (!confirmed)
        return std::unexpected(std::move(confirmed.error()));
    const CachedTarget target{std::move(*name), std::move(*version)};
    return with_settings(
        [&](const Settings& settings) { return handler(settings, target, *confirmed); });
}

} // namespace

Result<PreflightResponse> install_preflight(const Settings& settings,
                                            const std::vector<std::string>& names)
{
    return preflight_plan(settings,
                          [&](const AlpmHandle& handle) { return install_plan(handle, names); });
}

Result<PreflightResponse> removal_preflight(const Settings& settings,
                                            const std::vector<std::string>& names)
{
    return preflight_plan(settings,
                          [&](const AlpmHandle& handle) { return removal_plan(handle, names); });
}

Result<PreflightResponse> downgrade_preflight(const Settings& settings, const std::string& name,
                                              const std::string& version)
{
    PreviewDownloads downloads;
    return preflight_plan(settings, [&](const AlpmHandle& handle) {
        return downgrade_plan(handle, settings, name, version, &downloads);
    });
}

Result<PreflightResponse> file_install_preflight(const Settings& settings,
                                                 const PackageFileTargets& targets)
{
    // Over the whole preflight, so that a signal finds the private cache removed: during the
    // download by the abandon step, else on the way out.
    const SignalGuard guard;
    std::unique_ptr<PrivateCache> cache;
    return preflight_plan(settings, [&](const AlpmHandle& handle) -> Result<TransactionPlan> {
        if (!targets.urls.empty()) {
            auto created = PrivateCache::create(handle);
            if (!created)
                return std::unexpected(std::move(created.error()));
            cache = std::move(*created);
        }
        return file_install_plan(handle, targets, cache.get());
    });
}

Result<> run_install_file(const Operands& operands)
{
    return with_file_targets(
        operands, TakesPlan::yes,
        [](const Settings& settings, const auto& targets, const auto& confirmed) {
            return run_noting_changes(settings, confirmed, [&](const AlpmHandle& handle) {
                // The downloads stream as the transaction's do.
                install_transaction_callbacks(handle.get());
                return file_install_plan(handle, targets, nullptr);
            });
        });
}

Result<> run_preflight_install_file(const Operands& operands)
{
    return with_file_targets(operands, TakesPlan::no,
                             [](const Settings& settings, const auto& targets, const auto&) {
                                 return write_document(file_install_preflight(settings, targets));
                             });
}

Result<> run_install(const Operands& operands)
{
    return with_target_names(
        operands, RepoPrefix::allowed, TakesPlan::yes,
        [](const Settings& settings, const auto& names, const auto& confirmed) {
            return run_noting_changes(settings, confirmed, [&](const AlpmHandle& handle) {
                return install_plan(handle, names);
            });
        });
}

Result<> run_preflight_install(const Operands& operands)
{
    return with_target_names(operands, RepoPrefix::allowed, TakesPlan::no,
                             [](const Settings& settings, const auto& names, const auto&) {
                                 return write_document(install_preflight(settings, names));
                             });
}

Result<> run_remove(const Operands& operands)
{
    return with_target_names(
        operands, RepoPrefix::refused, TakesPlan::yes,
        [](const Settings& settings, const auto& names, const auto& confirmed) {
            return run_noting_changes(settings, confirmed, [&](const AlpmHandle& handle) {
                return removal_plan(handle, names);
            });
        });
}

Result<> run_preflight_remove(const Operands& operands)
{
    return with_target_names(operands, RepoPrefix::refused, TakesPlan::no,
                             [](const Settings& settings, const auto& names, const auto&) {
                                 return write_document(removal_preflight(settings, names));
                             });
}

Result<> run_downgrade(const Operands& operands)
{
    return with_cached_target(
        operands, TakesPlan::yes,
        [](const Settings& settings, const CachedTarget& target, const auto& confirmed) {
            return run_noting_changes(settings, confirmed, [&](const AlpmHandle& handle) {
                return downgrade_plan(handle, settings, target.name, target.version, nullptr);
            });
        });
}

Result<> run_preflight_downgrade(const Operands& operands)
{
    return with_cached_target(
        operands, TakesPlan::no,
        [](const Settings& settings, const CachedTarget& target, const auto&) {
            return write_document(downgrade_preflight(settings, target.name, target.version));
        });
}

} // namespace larkspur
