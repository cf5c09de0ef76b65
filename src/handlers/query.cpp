/*
 * Answers the read-only queries through libalpm: installed packages, repository search, details of
 * one package, pending updates and orphans. A query opens a handle from the settings, walks
 * package lists that libalpm owns, fills a response record, and passes a failure up as the error
 * side of its Result. The functions at the end only hand such a record to write_result, which
 * writes it out. The paged listings filter and count first, then sort, then cut the page, so their
 * totals do not depend on offset and limit. Where databases load on several threads, the loading
 * of the local one is finished before its packages are read.
 */
#include "handlers/query.hpp"

#include "alpm_compat.hpp"
#include "output.hpp"
#include "private_db_dir.hpp"
#include "text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

namespace larkspur {

namespace {

// Stands for installed packages whose name is in no sync database. It is offered among the
// repositories and understood by the repository filter, but the record of such a package leaves
// its repository empty instead of carrying this word.
constexpr std::string_view k_local_repo = "local";

// A null pointer, which libalpm gives for an absent field, must not reach the std::string
// constructor. An empty string is not null and stays a present, empty value.
std::optional<std::string> optional_string(const char* text)
{
    if (text == nullptr)
        return std::nullopt;
    return std::string(text);
}

// Zero means that no date is recorded and becomes an empty value, so it is not reported as a day
// in 1970. The sort by date relies on this, because an empty optional compares less than every
// filled one.
std::optional<std::int64_t> install_date_of(alpm_pkg_t* package)
{
    const alpm_time_t date = alpm_pkg_get_installdate(package);
    if (date == 0)
        return std::nullopt;
    return date;
}

std::string reason_word(alpm_pkg_t* package)
{
    return alpm_compat::is_dependency(package) ? "dependency" : "explicit";
}

// The strings are copied, but the list is not freed, so this suits only lists that libalpm keeps.
// A null list is libalpm's empty list and gives an empty vector.
std::vector<std::string> strings_of(alpm_list_t* list)
{
    std::vector<std::string> out;
    for (alpm_list_t* item = list; item != nullptr; item = item->next)
        out.emplace_back(static_cast<const char*>(item->data));
    return out;
}

// Bare names: no version constraint, no optional-dependency explanation.
std::vector<std::string> dependency_names(alpm_list_t* list)
{
    // libalpm holds the name apart from the constraint, so "glibc>=2.38" gives "glibc". Duplicates
    // are kept: a package that states a lower and an upper bound on the same name lists that name
    // twice.
    std::vector<std::string> out;
    for (alpm_list_t* item = list; item != nullptr; item = item->next)
        out.emplace_back(static_cast<alpm_depend_t*>(item->data)->name);
    return out;
}

// Only the exact word "desc" turns the order. An unset direction or any other word means
// ascending, since an empty optional is simply unequal to the string.
bool descending(const std::optional<std::string>& sort_dir)
{
    return sort_dir == "desc";
}

// A stable sort whose direction is turned inside the comparator, so that equal keys keep
// their original order in both directions.
template <class T, class Less>
void stable_sort_directed(std::vector<T>& items, bool ascending, Less less)
{
    // With sizes a=5, b=5, c=9, ascending gives a, b, c and descending gives c, a, b. Reversing
    // the ascending result instead would give c, b, a and swap the equal pair.
    std::stable_sort(items.begin(), items.end(),
                     [&](const T& a, const T& b) { return ascending ? less(a, b) : less(b, a); });
}

// Takes the list by value and moves the page's elements out of it, so a caller that passes its
// list with std::move must not use that list afterwards.
template <class Items> Items page_of(Items items, std::uint64_t offset, std::uint64_t limit)
{
    // This must come first: past the end, the iterator addition below would be undefined and the
    // unsigned subtraction would wrap round to a huge count.
    if (offset >= items.size())
        return {};
    const auto first = items.begin() + static_cast<std::ptrdiff_t>(offset);
    // The last page may be short: 10 items with offset 8 and limit 5 give min(5, 2) = 2. Comparing
    // with what is left, not adding offset and limit, also keeps a huge limit from overflowing.
    const auto count = std::min<std::uint64_t>(limit, items.size() - offset);
    return Items(std::make_move_iterator(first),
                 std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
}

// Name and version are taken straight from libalpm's pointers and must be present, while
// description and URL may be missing and go through optional_string. The relation lists lose their
// version constraints here.
void fill_common(PackageCommon& record, alpm_pkg_t* package)
{
    record.name = alpm_pkg_get_name(package);
    record.version = alpm_pkg_get_version(package);
    record.description = optional_string(alpm_pkg_get_desc(package));
    record.url = optional_string(alpm_pkg_get_url(package));
    record.licenses = strings_of(alpm_pkg_get_licenses(package));
    record.groups = strings_of(alpm_pkg_get_groups(package));
    record.provides = dependency_names(alpm_pkg_get_provides(package));
    record.depends = dependency_names(alpm_pkg_get_depends(package));
    record.optdepends = dependency_names(alpm_pkg_get_optdepends(package));
    record.conflicts = dependency_names(alpm_pkg_get_conflicts(package));
    record.replaces = dependency_names(alpm_pkg_get_replaces(package));
}

// The size and build fields both detail records carry.
template <class Details> void fill_build(Details& details, alpm_pkg_t* package)
{
    details.installed_size = alpm_pkg_get_isize(package);
    details.packager = optional_string(alpm_pkg_get_packager(package));
    details.architecture = optional_string(alpm_pkg_get_arch(package));
    // Stored as libalpm gives it: unlike the install date, a zero is not turned into an absent
    // value.
    details.build_date = alpm_pkg_get_builddate(package);
}

// The value is a bit mask, so several words can come back, in the order of the table: the
// SHA256SUM and SIGNATURE bits together give both words. A value with none of these bits gives an
// empty list, which is different from the word "NONE", a bit of its own.
std::vector<std::string> validation_words(int validation)
{
    static constexpr std::pair<int, const char*> k_methods[] = {
        {ALPM_PKG_VALIDATION_NONE, "NONE"},
        {ALPM_PKG_VALIDATION_MD5SUM, "MD5SUM"},
        {ALPM_PKG_VALIDATION_SHA256SUM, "SHA256SUM"},
        {ALPM_PKG_VALIDATION_SIGNATURE, "SIGNATURE"},
    };
    std::vector<std::string> words;
    for (const auto& [bit, word] : k_methods)
        if ((validation & bit) != 0)
            words.emplace_back(word);
    return words;
}

// What pacman.conf warned about, then what the sync databases did.
std::vector<std::string> warnings_of(const AlpmHandle& handle,
                                     const std::vector<std::string>& database_warnings)
{
    std::vector<std::string> warnings = handle.config().warnings;
    warnings.insert(warnings.end(), database_warnings.begin(), database_warnings.end());
    return warnings;
}

// The package list belongs to the handle, so both travel together and the list must not be used
// once the handle is released.
struct InstalledWithRepos {
    AlpmHandle handle;
    alpm_list_t* installed; // the local database's packages, borrowed
    RepoIndex index;
};

// The installed packages and the repository lookup. The sync databases are read on their own
// threads while libalpm loads the local one.
Result<InstalledWithRepos> open_installed_with_repos(const AppConfig& settings)
{
    auto handle = open_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // The index is started before the local load and waited for after it. Waiting first would give
    // the same data but make the two loads run one after the other.
    auto pending_index = start_repo_index(*handle);
    alpm_list_t* installed = alpm_db_get_pkgcache(handle->local_db());
    // The wait has to end before the handle is moved into the result, because the index was
    // started from that handle.
    RepoIndex index = pending_index.wait();
    return InstalledWithRepos{std::move(*handle), installed, std::move(index)};
}

// Both pointers are borrowed, the package from the handle and the name from the repository map, so
// the opened databases must stay alive until the records are built.
struct InstalledEntry {
    alpm_pkg_t* package;
    const std::string* repository; // null: in no sync database
};

} // namespace

// Search and repository filter come first, then the counts by install reason, then the reason
// filter. If 10 packages pass the first two, 7 explicit and 3 dependencies, the filter "explicit"
// gives total 7 but still reports 7 and 3 for the two reasons.
Result<PackageListResponse> installed_listing(const AppConfig& settings,
                                              const ListInstalledOptions& options)
{
    auto opened = open_installed_with_repos(settings);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    const auto& [handle, installed, index] = *opened;
    const RepoMap& repo_map = *index.map;

    // The set gives the names sorted and once each. They come from the databases, not from the
    // packages that pass the filters, so the choice of repositories does not shrink with a search.
    std::set<std::string> repositories(index.names.begin(), index.names.end());
    repositories.emplace(k_local_repo);

    std::optional<LowerCaseMatcher> matcher;
    if (options.search)
        matcher.emplace(to_lower(*options.search));
    // Stays empty for any other filter word and for none, and then both install reasons pass.
    std::optional<bool> want_dependency;
    if (options.filter == "explicit")
        want_dependency = false;
    else if (options.filter == "dependency")
        want_dependency = true;

    PackageListResponse response;
    std::vector<InstalledEntry> entries;
    for (alpm_list_t* item = installed; item != nullptr; item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        const char* name = alpm_pkg_get_name(package);
        // The description is consulted only when the name does not match, and a missing one counts
        // as no match.
        if (matcher && !matcher->matches(name)) {
            const char* description = alpm_pkg_get_desc(package);
            if (description == nullptr || !matcher->matches(description))
                continue;
        }
        // The lookup goes by name alone. A package built at home counts as belonging to a
        // repository that offers the same name, whatever the two versions are.
        const auto found = repo_map.find(std::string_view(name));
        const std::string* repository = found == repo_map.end() ? nullptr : found->second.get();
        if (options.repo_filter) {
            const std::string_view repo = repository ? std::string_view(*repository) : k_local_repo;
            if (repo != *options.repo_filter)
                continue;
        }
        const bool dependency = alpm_compat::is_dependency(package);
        ++(dependency ? response.total_dependency : response.total_explicit);
        if (want_dependency && *want_dependency != dependency)
            continue;
        entries.push_back({package, repository});
    }
    // Taken before the entries are moved into page_of, and it counts the whole selection, not the
    // page.
    response.total = entries.size();

    const bool ascending = !descending(options.sort_dir);
    // A missing or unknown sort key leaves the entries in the order of libalpm's list.
    if (options.sort_by == "name") {
        stable_sort_directed(
            entries, ascending, [](const InstalledEntry& a, const InstalledEntry& b) {
                // Compares bytes, not letters of a language, so upper case sorts before lower
                // case.
                return std::strcmp(alpm_pkg_get_name(a.package), alpm_pkg_get_name(b.package)) < 0;
            });
    } else if (options.sort_by == "size") {
        stable_sort_directed(
            entries, ascending, [](const InstalledEntry& a, const InstalledEntry& b) {
                return alpm_pkg_get_isize(a.package) < alpm_pkg_get_isize(b.package);
            });
    } else if (options.sort_by == "date") {
        // A missing date sorts before every date.
        stable_sort_directed(entries, ascending,
                             [](const InstalledEntry& a, const InstalledEntry& b) {
                                 return install_date_of(a.package) < install_date_of(b.package);
                             });
    }

    // Records are built only for the entries on the page, after sorting, so the rest cost no
    // copies of their text.
    for (const auto& entry : page_of(std::move(entries), options.offset, options.limit)) {
        response.packages.push_back(Package{
            .name = alpm_pkg_get_name(entry.package),
            .version = alpm_pkg_get_version(entry.package),
            .description = optional_string(alpm_pkg_get_desc(entry.package)),
            .installed_size = alpm_pkg_get_isize(entry.package),
            .install_date = install_date_of(entry.package),
            .reason = reason_word(entry.package),
            .repository =
                entry.repository ? std::optional<std::string>(*entry.repository) : std::nullopt,
        });
    }
    response.repositories.assign(repositories.begin(), repositories.end());
    response.warnings = warnings_of(handle, index.warnings);
    return response;
}

// Matches name or description in the sync databases and then looks each hit up in the local one. A
// package offered by two repositories gives two results and is counted twice in the totals.
Result<SearchResponse> repository_search(const AppConfig& settings, const SearchOptions& options)
{
    auto handle = open_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    const LowerCaseMatcher matcher(to_lower(options.query));

    // The pointers are borrowed from the databases. The installed one is null until the local
    // lookup after loading, and from then on null means not installed.
    struct Match {
        alpm_pkg_t* package;
        const std::string* repository;
        alpm_pkg_t* installed;
    };
    std::vector<Match> matches;
    // The local database is needed only once something matched. It then loads on a handle and
    // thread of its own while the remaining sync databases load here; a search that matches
    // nothing never reads it.
    std::optional<Result<AlpmHandle>> local;
    // Declared after the local handle on purpose of lifetime: destruction runs in reverse, so on
    // an early exit the thread is joined before the handle it reads from goes away.
    std::jthread local_loader;
    const SyncDatabases databases = load_sync_databases(*handle, [&](const SyncDatabase& database) {
        for (alpm_list_t* item = database.packages; item != nullptr; item = item->next) {
            auto* package = static_cast<alpm_pkg_t*>(item->data);
            const char* description = alpm_pkg_get_desc(package);
            if (matcher.matches(alpm_pkg_get_name(package)) ||
                (description != nullptr && matcher.matches(description)))
                matches.push_back({package, database.name.get(), nullptr});
        }
        // Runs once, at the first database with a match. A failed open also fills the optional, so
        // it is not tried again, and its error is returned after the sync databases are done.
        if (!matches.empty() && !local) {
            local = open_local_handle(*handle);
            if (*local) {
                alpm_db_t* local_db = (*local)->local_db();
                // Only fills the package cache. The lookups by name after the join then find it
                // loaded.
                local_loader = std::jthread([local_db] { alpm_db_get_pkgcache(local_db); });
            }
        }
    });
    // Not joinable when nothing matched or the local handle failed to open. Otherwise the join
    // must come before the lookups, or two threads would work on the same database at once.
    if (local_loader.joinable())
        local_loader.join();

    SearchResponse response;
    if (local) {
        if (!*local)
            return std::unexpected(std::move(local->error()));
        for (auto& match : matches) {
            // Looked up by name only, so the installed version may differ from the one found,
            // which is why the result carries both.
            match.installed =
                alpm_db_get_pkg((*local)->local_db(), alpm_pkg_get_name(match.package));
            ++(match.installed ? response.total_installed : response.total_not_installed);
        }
    }
    // Applied after the installed and not-installed counts. With 5 matches, 2 of them installed,
    // asking for installed ones gives total 2 while the counts remain 2 and 3.
    if (options.installed_filter) {
        std::erase_if(matches, [&](const Match& match) {
            return *options.installed_filter != (match.installed != nullptr);
        });
    }
    response.total = matches.size();

    const bool ascending = !descending(options.sort_dir);
    if (options.sort_by == "name") {
        stable_sort_directed(matches, ascending, [](const Match& a, const Match& b) {
            return std::strcmp(alpm_pkg_get_name(a.package), alpm_pkg_get_name(b.package)) < 0;
        });
    } else if (options.sort_by == "version") {
        stable_sort_directed(matches, ascending, [](const Match& a, const Match& b) {
            // Uses pacman's version order, in which 1.10-1 comes after 1.9-1. Comparing the texts
            // would put it before.
            return alpm_pkg_vercmp(alpm_pkg_get_version(a.package),
                                   alpm_pkg_get_version(b.package)) < 0;
        });
    } else if (options.sort_by == "repository") {
        stable_sort_directed(matches, ascending, [](const Match& a, const Match& b) {
            // Orders by the repository's name, not by its place in pacman.conf.
            return *a.repository < *b.repository;
        });
    }
    for (const Match& match : page_of(std::move(matches), options.offset, options.limit)) {
        response.results.push_back(SearchResult{
            .name = alpm_pkg_get_name(match.package),
            .version = alpm_pkg_get_version(match.package),
            .description = optional_string(alpm_pkg_get_desc(match.package)),
            .repository = *match.repository,
            .installed = match.installed != nullptr,
            .installed_version = match.installed
                                     ? optional_string(alpm_pkg_get_version(match.installed))
                                     : std::nullopt,
        });
    }
    response.repositories = databases.names;
    return response;
}

Result<PackageDetails> local_package_details(const AppConfig& settings, std::string_view name)
{
    auto handle = open_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // libalpm needs a null-terminated string, which a string_view does not promise.
    const std::string key(name);
    alpm_pkg_t* package = alpm_db_get_pkg(handle->local_db(), key.c_str());
    if (package == nullptr)
        return fail("Package '" + key + "' not found");

    PackageDetails details;
    fill_common(details, package);
    fill_build(details, package);
    details.install_date = install_date_of(package);
    details.reason = reason_word(package);
    details.validation = validation_words(alpm_pkg_get_validation(package));
    details.repository = find_package_repo(*handle, key);
    return details;
}

// Without a repository the databases are tried in the handle's order and the first that holds the
// name wins. With one, only that database is asked, and an unknown repository ends in the same
// "not found" error as an unknown package.
Result<SyncPackageDetails> sync_package_details(const AppConfig& settings, std::string_view name,
                                                const std::optional<std::string>& repo)
{
    auto handle = open_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    const std::string key(name);
    alpm_pkg_t* package = nullptr;
    for (alpm_list_t* item = handle->sync_dbs(); item != nullptr && package == nullptr;
         item = item->next) {
        auto* db = static_cast<alpm_db_t*>(item->data);
        if (repo && *repo != alpm_db_get_name(db))
            continue;
        package = alpm_db_get_pkg(db, key.c_str());
        // The named repository has been asked, so its answer is final whether it held the package
        // or not.
        if (repo)
            break;
    }
    if (package == nullptr)
        return fail("Package '" + key + "' not found in sync databases");

    SyncPackageDetails details;
    fill_common(details, package);
    // libalpm reports what is still to be fetched, so a package already in the cache gives 0
    // instead of its full size.
    details.download_size = alpm_pkg_download_size(package);
    fill_build(details, package);
    // Read from the package's own database, because the caller may not have named a repository.
    details.repository = alpm_db_get_name(alpm_pkg_get_db(package));
    return details;
}

// Compares against the sync databases as they lie on disk and downloads nothing. The overload that
// takes a handle does the comparison and also serves the fresh check.
Result<UpdatesResponse> pending_updates(const AppConfig& settings)
{
    auto handle = open_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    return pending_updates(*handle);
}

Result<UpdatesResponse> pending_updates(const AlpmHandle& handle)
{
    // The local database loads on a handle and thread of its own while this one loads the
    // sync databases; its packages are only read afterwards, on this thread.
    auto local = open_local_handle(handle);
    if (!local)
        return std::unexpected(std::move(local.error()));
    alpm_list_t* installed_packages = nullptr;
    // The thread writes the list pointer through a reference, so the variable may be read only
    // after the join, which also makes the write visible to this thread.
    std::jthread local_loader(
        [&] { installed_packages = alpm_db_get_pkgcache(local->local_db()); });
    const SyncDatabases databases = load_sync_databases(handle);
    local_loader.join();

    UpdatesResponse response;
    response.warnings = warnings_of(handle, databases.warnings);
    alpm_list_t* sync_dbs = handle.sync_dbs();
    for (alpm_list_t* item = installed_packages; item != nullptr; item = item->next) {
        auto* installed = static_cast<alpm_pkg_t*>(item->data);
        // The first sync database that holds the name decides. Null means that no database has it
        // or that its version is not newer, and neither case earns a warning.
        alpm_pkg_t* newer = alpm_sync_get_new_version(installed, sync_dbs);
        if (newer == nullptr)
            continue;
        // Left out exactly where the upgrade leaves them: IgnorePkg/IgnoreGroup on either
        // version, or a repository whose Usage excludes upgrades (pacman -Qu says "[ignored]").
        int usage = 0;
        // If this call fails, usage keeps its 0 and the update is held back with a warning instead
        // of being offered.
        alpm_db_get_usage(alpm_pkg_get_db(newer), &usage);
        const bool ignored = alpm_pkg_should_ignore(handle.get(), newer) != 0 ||
                             alpm_pkg_should_ignore(handle.get(), installed) != 0;
        if (ignored || (usage & ALPM_DB_USAGE_UPGRADE) == 0) {
            // When both reasons apply, only the ignore setting is named.
            const std::string why = ignored ? "IgnorePkg/IgnoreGroup"
                                            : std::string("repository '") +
                                                  alpm_db_get_name(alpm_pkg_get_db(newer)) +
                                                  "' is not used for upgrades";
            // A held-back update reads, for example: ignored update of 'foo' 1.0-1 -> 1.1-1
            // (IgnorePkg/IgnoreGroup).
            response.warnings.push_back(std::string("ignored update of '") +
                                        alpm_pkg_get_name(installed) + "' " +
                                        alpm_pkg_get_version(installed) + " -> " +
                                        alpm_pkg_get_version(newer) + " (" + why + ")");
            continue;
        }
        response.updates.push_back(UpdateInfo{
            .name = alpm_pkg_get_name(installed),
            .current_version = alpm_pkg_get_version(installed),
            .new_version = alpm_pkg_get_version(newer),
            .download_size = alpm_pkg_download_size(newer),
            .current_size = alpm_pkg_get_isize(installed),
            .new_size = alpm_pkg_get_isize(newer),
            .repository = alpm_db_get_name(alpm_pkg_get_db(newer)),
        });
    }
    return response;
}

namespace {

// libalpm says why a download failed only in its log; the errors it logs go into the error.
void collect_errors(void* context, alpm_loglevel_t level, const char* format, va_list args)
{
    if ((level & ALPM_LOG_ERROR) == 0)
        return;
    char buffer[1024];
    // A message longer than 1023 bytes is cut, and vsnprintf still ends it with a null. A negative
    // result means a formatting error, after which the buffer must not be used.
    if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0)
        return;
    std::string_view message(buffer);
    // Log messages end in a line feed, which would break up the joined error text. The cast is
    // needed because isspace is undefined for negative char values.
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back())))
        message.remove_suffix(1);
    // The context must be the vector given when the callback was registered, since the cast is
    // unchecked.
    static_cast<std::vector<std::string>*>(context)->emplace_back(message);
}

} // namespace

// Downloads the sync databases into a private directory and compares there. The configuration is
// read before any handle is opened, because creating that directory needs the repository names,
// the database path and the download user.
Result<UpdatesResponse> fresh_pending_updates(const AppConfig& settings)
{
    auto config = read_system_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));
    std::vector<std::string> sync_files;
    for (const auto& repo : config->repos) {
        // A repository "core" gives "core.db" and "core.db.sig", the database and its detached
        // signature.
        sync_files.push_back(repo.name + ".db");
        sync_files.push_back(repo.name + ".db.sig");
    }
    auto dir =
        PrivateDbDir::create(config->db_path, sync_files, download_owner(config->download_user));
    if (!dir)
        return std::unexpected(std::move(dir.error()));

    // Left to the end of the process like the other queries' handles: it keeps nothing open
    // in the directory once the databases are loaded, and takes no lock after the download.
    auto handle = open_handle(settings, Release::at_exit, (*dir)->db_path());
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // With no repository configured there is nothing to download, and the comparison then finds no
    // updates.
    if (handle->sync_dbs() != nullptr) {
        std::vector<std::string> errors;
        alpm_option_set_logcb(handle->get(), collect_errors, &errors);
        // 1 when every database was up to date already.
        const bool updated = alpm_db_update(handle->get(), handle->sync_dbs(), 0) >= 0;
        // Built straight after the update, before another libalpm call can reset the handle's last
        // error. When the update succeeded it is simply dropped.
        Error error = alpm_failure(handle->get(), "downloading the sync databases");
        // `errors` ends before the handle does.
        alpm_option_set_logcb(handle->get(), nullptr, nullptr);
        if (!updated) {
            // Each logged reason is appended after "; ", so two failing downloads can both be read
            // in the one error.
            for (const auto& message : errors)
                error.message += "; " + message;
            return std::unexpected(std::move(error));
        }
    }
    return pending_updates(*handle);
}

// A package installed on purpose is never an orphan. A dependency is one only if no installed
// package requires it and none names it as optional.
bool is_orphan(alpm_pkg_t* package)
{
    if (!alpm_compat::is_dependency(package))
        return false;
    // The computed lists belong to the caller and have to be freed with their strings. Whether the
    // list is empty is noted first, because FREELIST sets the pointer to null.
    const auto needed = [](alpm_list_t* list) {
        const bool any = list != nullptr;
        FREELIST(list);
        return any;
    };
    // The search for optional users runs only if nothing requires the package.
    return !needed(alpm_pkg_compute_requiredby(package)) &&
           !needed(alpm_pkg_compute_optionalfor(package));
}

// Lists one level only: if orphan A depends on B, then B is still required by A and is not listed
// until A has been removed.
Result<OrphanListResponse> orphan_listing(const AppConfig& settings)
{
    auto opened = open_installed_with_repos(settings);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    const auto& [handle, installed, index] = *opened;
    const RepoMap& repo_map = *index.map;

    OrphanListResponse response;
    for (alpm_list_t* item = installed; item != nullptr; item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        if (!is_orphan(package))
            continue;
        const auto found = repo_map.find(std::string_view(alpm_pkg_get_name(package)));
        response.orphans.push_back(OrphanPackage{
            .name = alpm_pkg_get_name(package),
            .version = alpm_pkg_get_version(package),
            .description = optional_string(alpm_pkg_get_desc(package)),
            .installed_size = alpm_pkg_get_isize(package),
            .install_date = install_date_of(package),
            .repository =
                found == repo_map.end() ? std::nullopt : std::optional<std::string>(*found->second),
        });
    }
    for (const auto& orphan : response.orphans)
        response.total_size += orphan.installed_size;
    return response;
}

namespace {

// On an error nothing is written here and the caller gets the error to report. On success the
// result is that of the writing itself, so a failed write reaches the caller too.
template <class Record> Result<> write_result(Result<Record> record)
{
    if (!record)
        return std::unexpected(std::move(record.error()));
    return write_document(*record);
}

} // namespace

Result<> list_installed(const AppConfig& settings, const ListInstalledOptions& options)
{
    return write_result(installed_listing(settings, options));
}

Result<> search(const AppConfig& settings, const SearchOptions& options)
{
    return write_result(repository_search(settings, options));
}

Result<> local_package_info(const AppConfig& settings, std::string_view name)
{
    return write_result(local_package_details(settings, name));
}

Result<> sync_package_info(const AppConfig& settings, std::string_view name,
                           const std::optional<std::string>& repo)
{
    return write_result(sync_package_details(settings, name, repo));
}

Result<> check_updates(const AppConfig& settings)
{
    return write_result(pending_updates(settings));
}

// A failed download is returned as an error. It does not fall back to comparing with the databases
// already on disk, which is what check_updates does.
Result<> check_updates_fresh(const AppConfig& settings)
{
    return write_result(fresh_pending_updates(settings));
}

Result<> list_orphans(const AppConfig& settings)
{
    return write_result(orphan_listing(settings));
}

} // namespace larkspur
