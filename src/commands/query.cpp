/*
 * Answers package queries: the installed list, repository search, details of one package, pending
 * updates and orphans. A query opens a libalpm handle, gathers borrowed package pointers or text
 * views, narrows them down, and copies what is left into a response record that owns its strings.
 * Sync database contents come either from libalpm or from a fast reader that parses the files
 * itself, as SyncReader selects, so some helpers exist once per source and have to agree. Failures
 * travel back as std::unexpected, and the thin functions at the end write a successful record out
 * as a document.
 */
#include "commands/query.hpp"

#include "alpm/compat.hpp"
#include "alpm/satisfier.hpp"
#include "protocol/output.hpp"
#include "alpm/private_db_dir.hpp"
#include "core/text.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <unordered_set>

namespace larkspur {

namespace {

// Stands for installed packages that no sync database holds. The repository filter accepts it and
// the listing's repository names include it, but a package record leaves its repository empty
// instead of using this word.
constexpr std::string_view k_local_repo = "local";

// Constructing std::string from a null pointer is undefined, so a missing field is caught first.
// An empty but present string stays a value and is not turned into nullopt.
std::optional<std::string> optional_string(const char* text)
{
    if (text == nullptr)
        return std::nullopt;
    return std::string(text);
}

// A date of 0 means that none is recorded. Mapping it to nullopt keeps 1970 out of the output and
// gives the date sort a distinct "missing" key.
std::optional<std::int64_t> install_date_of(alpm_pkg_t* package)
{
    const alpm_time_t date = alpm_pkg_get_installdate(package);
    if (date == 0)
        return std::nullopt;
    return date;
}

// These are the same two words that ListInstalledOptions::filter is compared with, so changing one
// here means changing installed_listing too.
std::string reason_word(alpm_pkg_t* package)
{
    return alpm_compat::is_dependency(package) ? "dependency" : "explicit";
}

// libalpm represents an empty list as a null pointer, which makes the loop end at once and return
// an empty vector. The strings are copied and the list is not freed, because it still belongs to
// the package.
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
    std::vector<std::string> out;
    for (alpm_list_t* item = list; item != nullptr; item = item->next)
        out.emplace_back(static_cast<alpm_depend_t*>(item->data)->name);
    return out;
}

// Only the exact text "desc" turns the order round. An unset option compares unequal to it, so a
// missing or unknown direction sorts ascending.
bool descending(const std::optional<std::string>& sort_dir)
{
    return sort_dir == "desc";
}

// A stable sort whose direction is turned inside the comparator, so that equal keys keep
// their original order in both directions.
template <class T, class Less>
void stable_sort_directed(std::vector<T>& items, bool ascending, Less less)
{
    std::stable_sort(items.begin(), items.end(),
                     [&](const T& a, const T& b) { return ascending ? less(a, b) : less(b, a); });
}

// Takes the items by value and moves the selected ones out, so callers pass their vector with
// std::move and must not read it afterwards.
template <class Items> Items page_of(Items items, std::uint64_t offset, std::uint64_t limit)
{
    // Also covers an empty input, and guarantees that the subtraction below cannot wrap.
    if (offset >= items.size())
        return {};
    const auto first = items.begin() + static_cast<std::ptrdiff_t>(offset);
    // Clipping against what is left avoids computing offset + limit, which could overflow for a
    // huge limit. With 10 items, offset 8 and limit 5, count is min(5, 2) = 2.
    const auto count = std::min<std::uint64_t>(limit, items.size() - offset);
    return Items(std::make_move_iterator(first),
                 std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
}

// Fills the part that local and sync packages share, from a libalpm package. Name and version are
// assigned directly and so must not be null, while description and URL may be. The fast-reader
// overload of sync_details_of fills the same fields by hand, so a field added here has to be added
// there as well.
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
    details.build_date = alpm_pkg_get_builddate(package);
}

// The value is a bit mask, so a package can yield several words, in table order: MD5SUM and
// SHA256SUM both set give {"MD5SUM", "SHA256SUM"}. A mask of 0 gives an empty list, which differs
// from "NONE", a bit of its own.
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

// Keeps the handle together with the package list that depends on it. The list lives in libalpm's
// memory and not inside the wrapper, so moving this struct leaves `installed` pointing at the same
// packages.
struct InstalledWithRepos {
    AlpmHandle handle;
    alpm_list_t* installed; // the local database's packages, borrowed
    RepoIndex index;
};

// The installed packages and the repository lookup. The sync databases are read on their own
// threads while libalpm loads the local one and `meanwhile` works on its packages.
Result<InstalledWithRepos>
open_installed_with_repos(const Settings& settings, SyncReader reader,
                          const std::function<void(alpm_list_t*)>& meanwhile)
{
    auto handle = open_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // Started before the local database is touched, so that the two loads overlap instead of
    // following one another.
    auto pending_index = start_repo_index(*handle, reader);
    alpm_list_t* installed = alpm_db_get_pkgcache(handle->local_db());
    // Runs on the calling thread while the sync databases may still be being read, so the callback
    // should keep to the local packages it is given. The repository index does not exist for it
    // yet.
    meanwhile(installed);
    // The index is collected before the handle is moved into the result, so the work that was
    // started on *handle is finished by then.
    RepoIndex index = pending_index.wait();
    return InstalledWithRepos{std::move(*handle), installed, std::move(index)};
}

// A pair of borrowed pointers, cheap to sort and page. The package belongs to the handle's local
// database and the repository name to the index, so entries are usable only while the opened
// result is alive.
struct InstalledEntry {
    alpm_pkg_t* package;
    const std::string* repository; // null: in no sync database
};

// The variant for a package that libalpm loaded. The repository name is taken from the database
// the package belongs to, so this must be given a sync package and not a local one.
SyncPackageDetails sync_details_of(alpm_pkg_t* package)
{
    SyncPackageDetails details;
    fill_common(details, package);
    details.download_size = alpm_pkg_download_size(package);
    fill_build(details, package);
    details.repository = alpm_db_get_name(alpm_pkg_get_db(package));
    return details;
}

// The fast reader hands out views that own no text. Copying them here and in copies_of lets the
// finished record outlive the buffers they point into.
std::optional<std::string> optional_copy(const std::optional<std::string_view>& text)
{
    if (!text)
        return std::nullopt;
    return std::string(*text);
}

std::vector<std::string> copies_of(const std::vector<std::string_view>& texts)
{
    return {texts.begin(), texts.end()};
}

// Bare names of whole dependency lines, parsed by libalpm as it parses its own.
std::vector<std::string> dependency_names(const std::vector<std::string_view>& lines)
{
    std::vector<std::string> out;
    for (const std::string_view line : lines) {
        // libalpm wants a null-terminated string and a view need not be one, hence the temporary,
        // which lives until the call returns. "glibc>=2.38" yields "glibc", and "cups: printing
        // support" yields "cups". A line that does not parse is dropped without an error.
        alpm_depend_t* dependency = alpm_dep_from_string(std::string(line).c_str());
        if (dependency == nullptr)
            continue;
        // The name is owned by the parsed dependency, so it has to be copied before the free
        // below.
        out.emplace_back(dependency->name);
        alpm_dep_free(dependency);
    }
    return out;
}

// What alpm_pkg_download_size gives for a sync package: nothing when its file is in a cache
// directory, what a partial download there still lacks, else the whole archive.
std::int64_t download_size_of(const AlpmHandle& handle, const SyncDescFields& fields)
{
    // Without a file name there is nothing to look for in the caches, and the size is reported as
    // 0.
    if (!fields.filename)
        return 0;
    // Looks through the cache directories in their configured order and returns the details of the
    // first regular file of that name. A path that cannot be examined, or that is a directory,
    // counts as not cached.
    const auto cached = [&](const std::string& file) -> std::optional<struct stat>
    {
        for (alpm_list_t* dir = alpm_option_get_cachedirs(handle.get()); dir != nullptr;
             dir = dir->next) {
            struct stat info {};
            // Joined without a separator: libalpm stores its cache directories with a trailing
            // slash.
            const std::string path = static_cast<const char*>(dir->data) + file;
            if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
                return info;
        }
        return std::nullopt;
    };
    const std::string filename(*fields.filename);
    if (cached(filename))
        return 0;
    // Checked only after the complete archive was not found. For a 1000-byte archive, a 300-byte
    // partial file leaves 700 to fetch; a partial file of 1200 bytes would give -200 and is
    // clamped to 0.
    if (const auto partial = cached(filename + ".part"))
        return std::max<std::int64_t>(0, fields.download_size - partial->st_size);
    return fields.download_size;
}

// The variant for an entry from the fast reader. Name, version and description are already split
// out in the entry, while the rest is parsed from its desc text, so that text must have been kept
// when the database was read. Nothing in the entry names its database, so the caller passes the
// repository.
SyncPackageDetails sync_details_of(const AlpmHandle& handle, const SyncEntry& entry,
                                   const std::string& repository)
{
    const SyncDescFields fields = parse_sync_desc(entry.desc);
    SyncPackageDetails details;
    details.name = entry.name;
    details.version = entry.version;
    details.description = optional_copy(entry.description);
    details.url = optional_copy(fields.url);
    details.licenses = copies_of(fields.licenses);
    details.groups = copies_of(fields.groups);
    details.provides = dependency_names(fields.provides);
    details.depends = dependency_names(fields.depends);
    details.optdepends = dependency_names(fields.optdepends);
    details.conflicts = dependency_names(fields.conflicts);
    details.replaces = dependency_names(fields.replaces);
    details.download_size = download_size_of(handle, fields);
    details.installed_size = fields.installed_size;
    details.packager = optional_copy(fields.packager);
    details.architecture = optional_copy(fields.architecture);
    details.build_date = fields.build_date;
    details.repository = repository;
    return details;
}

// alpm_pkg_should_ignore for a package the fast reader read: IgnorePkg patterns on its name,
// IgnoreGroup patterns on its groups.
bool should_ignore(const AlpmHandle& handle, std::string_view name,
                   const std::vector<std::string_view>& groups)
{
    // Patterns are shell wildcards, so "linux*" matches "linux-headers" while "linux" matches only
    // itself. A null list, meaning nothing configured, matches nothing.
    const auto any_pattern = [](alpm_list_t* patterns, const std::string& text) {
        for (alpm_list_t* item = patterns; item != nullptr; item = item->next)
            if (::fnmatch(static_cast<const char*>(item->data), text.c_str(), 0) == 0)
                return true;
        return false;
    };
    if (any_pattern(alpm_option_get_ignorepkgs(handle.get()), std::string(name)))
        return true;
    alpm_list_t* ignored_groups = alpm_option_get_ignoregroups(handle.get());
    // One matching group is enough, and a package without groups cannot be ignored this way.
    return std::ranges::any_of(groups, [&](std::string_view group) {
        return any_pattern(ignored_groups, std::string(group));
    });
}

// The result of newer_version. Both pointers borrow from the SyncPackageLists passed to it and
// must not outlive that object. The flag and the sizes carry information only when `package` is
// set.
struct NewerVersion {
    const SyncPackage* package = nullptr; // null: no newer version
    const SyncPackageList* database = nullptr;
    bool ignored = false; // IgnorePkg/IgnoreGroup holds for the newer package
    std::int64_t download_size = 0;
    std::int64_t installed_size = 0;
};

// alpm_sync_get_new_version over the loaded databases: the package of the first database
// that holds the name, when its version is newer.
NewerVersion newer_version(const AlpmHandle& handle, const SyncPackageLists& databases,
                           alpm_pkg_t* installed)
{
    NewerVersion newer;
    const char* name = alpm_pkg_get_name(installed);
    for (const SyncPackageList& database : databases.usable) {
        if (const SyncPackage* found = database.find(name)) {
            // The first database holding the name decides, even when a later one has something
            // newer. With 1.2-1 installed, 1.2-1 in the first database and 1.3-1 in the second, no
            // update is reported. An older repository version also ends here. The version goes to
            // C code through data(), so the stored text has to be null-terminated.
            if (alpm_pkg_vercmp(found->version.data(), alpm_pkg_get_version(installed)) <= 0)
                return newer;
            newer.package = found;
            newer.database = &database;
            break;
        }
    }
    if (!newer.package)
        return newer;
    // When libalpm loaded the package it answers directly. Otherwise the same three values are
    // worked out from the entry's desc text, which pending_updates asks the fast reader to keep
    // for installed names.
    if (alpm_pkg_t* package = newer.package->package) {
        newer.ignored = alpm_pkg_should_ignore(handle.get(), package) != 0;
        newer.download_size = alpm_pkg_download_size(package);
        newer.installed_size = alpm_pkg_get_isize(package);
        return newer;
    }
    const SyncDescFields fields = parse_sync_desc(newer.package->desc);
    newer.ignored = should_ignore(handle, newer.package->name, fields.groups);
    newer.download_size = download_size_of(handle, fields);
    newer.installed_size = fields.installed_size;
    return newer;
}

} // namespace

// The counts are taken at different stages. The explicit and dependency totals cover what passed
// the search and repository filters, `total` also applies the reason filter, and none of them is
// affected by paging. If 5 packages match and 2 are dependencies, the filter "dependency" gives
// total_explicit 3, total_dependency 2 and total 2.
Result<PackageListResponse>
installed_listing(const Settings& settings, const ListInstalledOptions& options, SyncReader reader)
{
    // libalpm reads each installed package's desc on first use: all of them are used here.
    const auto read_descs = [](alpm_list_t* installed) {
        for (alpm_list_t* item = installed; item != nullptr; item = item->next)
            alpm_pkg_get_desc(static_cast<alpm_pkg_t*>(item->data));
    };
    auto opened = open_installed_with_repos(settings, reader, read_descs);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    // These names refer into `opened`, and the entries below point into the same objects, so
    // `opened` has to stay alive until the response is built.
    const auto& [handle, installed, index] = *opened;
    const RepoMap& repo_map = *index.map;

    // The set sorts the names and removes duplicates. It is filled from the index and not from the
    // matches, so filtering does not shrink the list of repositories offered.
    std::set<std::string> repositories(index.names.begin(), index.names.end());
    repositories.emplace(k_local_repo);

    // The search text is lowered once here, because the matcher expects its pattern in lower case
    // already.
    std::optional<LowerCaseMatcher> matcher;
    if (options.search)
        matcher.emplace(to_lower(*options.search));
    // Stays empty for any value other than these two, which switches the reason filter off.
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
        // The description is consulted only when the name does not match, and it may be null, in
        // which case the package is left out.
        if (matcher && !matcher->matches(name)) {
            const char* description = alpm_pkg_get_desc(package);
            if (description == nullptr || !matcher->matches(description))
                continue;
        }
        const auto found = repo_map.find(std::string_view(name));
        const std::string* repository = found == repo_map.end() ? nullptr : found->second.get();
        if (options.repo_filter) {
            // A package in no sync database is compared as "local", so the filter "local" selects
            // exactly the foreign packages.
            const std::string_view repo = repository ? std::string_view(*repository) : k_local_repo;
            if (repo != *options.repo_filter)
                continue;
        }
        const bool dependency = alpm_compat::is_dependency(package);
        // Counted before the reason filter, so both totals stay meaningful whichever reason is
        // selected.
        ++(dependency ? response.total_dependency : response.total_explicit);
        if (want_dependency && *want_dependency != dependency)
            continue;
        entries.push_back({package, repository});
    }
    response.total = entries.size();

    // An unset or unknown sort_by falls through the chain below and leaves the entries in
    // libalpm's own order.
    const bool ascending = !descending(options.sort_dir);
    if (options.sort_by == "name") {
        stable_sort_directed(
            entries, ascending, [](const InstalledEntry& a, const InstalledEntry& b) {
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

    // `entries` is given up here, which is why the total was taken earlier. Records with their
    // string copies are built for the requested page only.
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

// Matches on name or description across the loaded databases. A package held by two repositories
// appears twice, once for each, and is counted twice in the totals.
Result<SearchResponse> repository_search(const Settings& settings, const SearchOptions& options,
                                         SyncReader reader)
{
    auto handle = open_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    const LowerCaseMatcher matcher(to_lower(options.query));

    // Borrows the package and repository name from `databases` and the installed package from the
    // local database, so matches are valid only inside this function.
    struct Match {
        const SyncPackage* package;
        const std::string* repository;
        alpm_pkg_t* installed;
    };
    std::vector<Match> matches;
    const SyncPackageLists databases = load_sync_packages(*handle, reader);
    for (const SyncPackageList& database : databases.usable) {
        for (const SyncPackage& package : database.packages) {
            if (matcher.matches(package.name) ||
                (package.description && matcher.matches(*package.description)))
                matches.push_back({&package, database.name.get(), nullptr});
        }
    }

    SearchResponse response;
    // The local database is read only once something matched: a search that matches nothing
    // never needs it.
    for (auto& match : matches) {
        // The lookup goes by name alone, so an installed package counts even when its version
        // differs from the repository's; installed_version shows the difference. Both totals are
        // counted before the installed filter below.
        match.installed = alpm_db_get_pkg(handle->local_db(), match.package->name.data());
        ++(match.installed ? response.total_installed : response.total_not_installed);
    }
    if (options.installed_filter) {
        std::erase_if(matches, [&](const Match& match) {
            return *options.installed_filter != (match.installed != nullptr);
        });
    }
    response.total = matches.size();

    const bool ascending = !descending(options.sort_dir);
    if (options.sort_by == "name") {
        stable_sort_directed(matches, ascending, [](const Match& a, const Match& b) {
            return a.package->name < b.package->name;
        });
    } else if (options.sort_by == "version") {
        stable_sort_directed(matches, ascending, [](const Match& a, const Match& b) {
            // Compares by version rules and not as text: plain text order would put 1.10 before
            // 1.9.
            return alpm_pkg_vercmp(a.package->version.data(), b.package->version.data()) < 0;
        });
    } else if (options.sort_by == "repository") {
        stable_sort_directed(matches, ascending, [](const Match& a, const Match& b) {
            return *a.repository < *b.repository;
        });
    }
    for (const Match& match : page_of(std::move(matches), options.offset, options.limit)) {
        response.results.push_back(SearchResult{
            .name = std::string(match.package->name),
            .version = std::string(match.package->version),
            .description = match.package->description
                               ? std::optional<std::string>(*match.package->description)
                               : std::nullopt,
            .repository = *match.repository,
            .installed = match.installed != nullptr,
            .installed_version = match.installed
                                     ? optional_string(alpm_pkg_get_version(match.installed))
                                     : std::nullopt,
        });
    }
    // Taken from the loaded databases and not from the results, so a search without matches still
    // reports them.
    response.repositories = databases.names;
    return response;
}

Result<PackageDetails> local_package_details(const Settings& settings, std::string_view name,
                                             SyncReader reader)
{
    auto handle = open_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // A view may lack a terminating null, which the libalpm lookup needs, hence the copy.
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
    // Done last, so that a name that is not installed fails without reading the sync databases.
    details.repository = find_package_repo(*handle, key, reader);
    return details;
}

Result<SyncPackageDetails> sync_package_details(const Settings& settings, std::string_view name,
                                                const std::optional<std::string>& repo,
                                                SyncReader reader)
{
    auto handle = open_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    const std::string key(name);
    // The databases in registration order, as libalpm would look: the first that holds the
    // name, and none after it, is read. A database libalpm cannot read holds nothing.
    SyncDatabases report;
    for (const SyncDatabaseFile& database : readable_sync_databases(*handle, report)) {
        // A repository name that matches no database skips each of them, and the caller gets the
        // same "not found" error as for an unknown package.
        if (repo && *repo != database.name)
            continue;
        if (reader == SyncReader::fast) {
            // The predicate keeps just the wanted name, so the other packages in the file are not
            // collected.
            auto packages = read_sync_db_packages(
                database.file, [&](std::string_view candidate) { return candidate == key; });
            if (packages) {
                const auto& entries = packages->entries();
                // The binary search relies on the entries being sorted by name. It returns the
                // first entry not less than the key, which may be a different package, so equality
                // is checked before use.
                const auto found = std::ranges::lower_bound(entries, key, {}, &SyncEntry::name);
                if (found != entries.end() && found->name == key)
                    return sync_details_of(*handle, *found, database.name);
                // The file was read and lacks the name, so the next database is tried. Only when
                // the fast reader returned nothing does control fall through to libalpm's lookup
                // in this same database.
                continue;
            }
        }
        if (alpm_pkg_t* package = alpm_db_get_pkg(database.db, key.c_str()))
            return sync_details_of(package);
    }
    return fail("Package '" + key + "' not found in sync databases");
}

Result<UpdatesResponse> pending_updates(const Settings& settings, SyncReader reader)
{
    auto handle = open_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    return pending_updates(*handle, reader);
}

// Works on a handle that is already open, which lets fresh_pending_updates run the same comparison
// on databases it has just downloaded. Each installed package leads to an update, a warning or
// nothing.
Result<UpdatesResponse> pending_updates(const AlpmHandle& handle, SyncReader reader)
{
    alpm_list_t* installed_packages = alpm_db_get_pkgcache(handle.local_db());
    // The fast reader keeps the whole desc of the installed names only: an update's sizes and
    // groups come from there.
    std::unordered_set<std::string_view> installed_names;
    // The views point at names held by libalpm's local database, which stays loaded while the
    // handle is in use, so no copies are needed.
    for (alpm_list_t* item = installed_packages; item != nullptr; item = item->next)
        installed_names.insert(alpm_pkg_get_name(static_cast<alpm_pkg_t*>(item->data)));
    const SyncPackageLists databases = load_sync_packages(
        handle, reader, [&](std::string_view name) { return installed_names.contains(name); });

    UpdatesResponse response;
    response.warnings = warnings_of(handle, databases.warnings);
    for (alpm_list_t* item = installed_packages; item != nullptr; item = item->next) {
        auto* installed = static_cast<alpm_pkg_t*>(item->data);
        const NewerVersion newer = newer_version(handle, databases, installed);
        if (!newer.package)
            continue;
        // Left out exactly where the upgrade leaves them: IgnorePkg/IgnoreGroup on either
        // version, or a repository whose Usage excludes upgrades (pacman -Qu says "[ignored]").
        int usage = 0;
        // Usage is a bit mask and only the upgrade bit matters here: a repository set to Search
        // and Install alone does not offer updates.
        alpm_db_get_usage(newer.database->db, &usage);
        const bool ignored = newer.ignored || alpm_pkg_should_ignore(handle.get(), installed) != 0;
        if (ignored || (usage & ALPM_DB_USAGE_UPGRADE) == 0) {
            // When both reasons apply, the ignore rule is the one named. A full message reads:
            // ignored update of 'foo' 1.0-1 -> 1.1-1 (IgnorePkg/IgnoreGroup).
            const std::string why =
                ignored ? "IgnorePkg/IgnoreGroup"
                        : "repository '" + *newer.database->name + "' is not used for upgrades";
            response.warnings.push_back(std::string("ignored update of '") +
                                        alpm_pkg_get_name(installed) + "' " +
                                        alpm_pkg_get_version(installed) + " -> " +
                                        std::string(newer.package->version) + " (" + why + ")");
            continue;
        }
        response.updates.push_back(UpdateInfo{
            .name = alpm_pkg_get_name(installed),
            .current_version = alpm_pkg_get_version(installed),
            .new_version = std::string(newer.package->version),
            .download_size = newer.download_size,
            .current_size = alpm_pkg_get_isize(installed),
            .new_size = newer.installed_size,
            .repository = *newer.database->name,
        });
    }
    return response;
}

namespace {

// libalpm says why a download failed only in its log; the errors it logs go into the error.
void collect_errors(void* context, alpm_loglevel_t level, const char* format, va_list args)
{
    // The level is a bit mask, so it is tested for the error bit; warnings and debug output are
    // dropped.
    if ((level & ALPM_LOG_ERROR) == 0)
        return;
    // Longer messages are cut to 1023 characters plus the terminator. A negative result means that
    // formatting failed, and then the buffer must not be used.
    char buffer[1024];
    if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0)
        return;
    std::string_view message(buffer);
    // Log messages end in a newline, which would break up the line they are later joined into. The
    // cast is needed because isspace is undefined for negative char values.
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back())))
        message.remove_suffix(1);
    // The context is the vector registered with alpm_option_set_logcb, so it must outlive the
    // registration.
    static_cast<std::vector<std::string>*>(context)->emplace_back(message);
}

} // namespace

// Reports updates against databases downloaded into a private directory. The configuration is read
// first because it supplies the repository names, the database path and the download user needed
// to create that directory, and the directory must exist before a handle can be opened on it.
Result<UpdatesResponse> fresh_pending_updates(const Settings& settings)
{
    auto config = read_system_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));
    std::vector<std::string> sync_files;
    for (const auto& repo : config->repos) {
        // A repository contributes two file names, its database and the detached signature: "core"
        // gives core.db and core.db.sig.
        sync_files.push_back(repo.name + ".db");
        sync_files.push_back(repo.name + ".db.sig");
    }
    // `dir` is held until the function returns, because the handle works on its path and the
    // databases are loaded from there in the final call.
    auto dir =
        PrivateDbDir::create(config->db_path, sync_files, download_owner(config->download_user));
    if (!dir)
        return std::unexpected(std::move(dir.error()));

    // Left to the end of the process like the other queries' handles: it keeps nothing open
    // in the directory once the databases are loaded, and takes no lock after the download.
    auto handle = open_handle(settings, Release::at_exit, (*dir)->db_path());
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // A null list means that no repository is configured. There is nothing to download then, and
    // the comparison below finds no updates.
    if (handle->sync_dbs() != nullptr) {
        std::vector<std::string> errors;
        alpm_option_set_logcb(handle->get(), collect_errors, &errors);
        // 1 when every database was up to date already.
        const bool updated = alpm_db_update(handle->get(), handle->sync_dbs(), 0) >= 0;
        // Read straight after the update, since the handle remembers only its latest error and
        // another libalpm call could replace it. It is built on success too and then simply
        // discarded.
        Error error = alpm_failure(handle->get(), "downloading the sync databases");
        // `errors` ends before the handle does.
        alpm_option_set_logcb(handle->get(), nullptr, nullptr);
        // The logged messages are appended to the general error, separated by "; ", and the stale
        // or partial databases are not compared.
        if (!updated) {
            for (const auto& message : errors)
                error.message += "; " + message;
            return std::unexpected(std::move(error));
        }
    }
    return pending_updates(*handle);
}

// Builds an index from a dependency name to the dependencies that use it, so that testing a
// package needs lookups instead of another pass over all the installed ones. Optional dependencies
// count as well. The stored pointers belong to the installed packages, so the test must not
// outlive them.
OrphanTest::OrphanTest(alpm_list_t* installed)
{
    for (alpm_list_t* item = installed; item != nullptr; item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        for (alpm_list_t* lists : {alpm_pkg_get_depends(package), alpm_pkg_get_optdepends(package)})
            for (alpm_list_t* entry = lists; entry != nullptr; entry = entry->next) {
                auto* dependency = static_cast<alpm_depend_t*>(entry->data);
                // Entries with the same name are all kept, because their version constraints may
                // differ and one satisfied constraint is enough.
                m_wanted[dependency->name].push_back(dependency);
            }
    }
}


// An orphan was installed as a dependency and satisfies nothing that an installed package asks
// for. Only direct wants count: if orphan A depends on B, B is still wanted by A, so just A is
// reported.
bool OrphanTest::operator()(alpm_pkg_t* package) const
{
    if (!alpm_compat::is_dependency(package))
        return false;
    // The name only finds candidates, and satisfies() then judges the constraint. If the sole want
    // is "foo>=2" and foo 1.0 is installed, the name is found but the package is still an orphan.
    const auto wanted_as = [&](std::string_view name) {
        const auto found = m_wanted.find(name);
        return found != m_wanted.end() &&
               std::ranges::any_of(found->second, [&](alpm_depend_t* dependency) {
                   return satisfies(package, dependency);
               });
    };
    if (wanted_as(alpm_pkg_get_name(package)))
        return false;
    // A package can be wanted under a name it provides: with a dependency on "sh", bash is reached
    // through its provides entry and not through its own name.
    for (alpm_list_t* item = alpm_pkg_get_provides(package); item != nullptr; item = item->next)
        if (wanted_as(static_cast<alpm_depend_t*>(item->data)->name))
            return false;
    return true;
}

Result<OrphanListResponse> orphan_listing(const Settings& settings, SyncReader reader)
{
    // The orphans are found while the repository names are read; the names are needed only
    // for the orphans' records.
    std::vector<alpm_pkg_t*> orphans;
    const auto find_orphans = [&](alpm_list_t* installed) {
        // Built from the whole installed list before the first package is tested, since a package
        // late in the list may want an early one.
        const OrphanTest is_orphan(installed);
        for (alpm_list_t* item = installed; item != nullptr; item = item->next) {
            auto* package = static_cast<alpm_pkg_t*>(item->data);
            if (is_orphan(package))
                orphans.push_back(package);
        }
    };
    auto opened = open_installed_with_repos(settings, reader, find_orphans);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    // The orphan pointers collected in the callback stay valid because `opened` still holds the
    // handle they came from.
    const RepoMap& repo_map = *opened->index.map;

    OrphanListResponse response;
    for (alpm_pkg_t* package : orphans) {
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

// On failure nothing is written and the error goes to the caller; otherwise the record becomes one
// document.
template <class Record> Result<> write_result(Result<Record> record)
{
    if (!record)
        return std::unexpected(std::move(record.error()));
    return write_document(*record);
}

} // namespace

// This and the wrappers below pass no reader, so the choice rests with the default arguments of
// the query functions.
Result<> list_installed(const Settings& settings, const ListInstalledOptions& options)
{
    return write_result(installed_listing(settings, options));
}

Result<> search(const Settings& settings, const SearchOptions& options)
{
    return write_result(repository_search(settings, options));
}

Result<> local_package_info(const Settings& settings, std::string_view name)
{
    return write_result(local_package_details(settings, name));
}

Result<> sync_package_info(const Settings& settings, std::string_view name,
                           const std::optional<std::string>& repo)
{
    return write_result(sync_package_details(settings, name, repo));
}

Result<> check_updates(const Settings& settings)
{
    return write_result(pending_updates(settings));
}

// Gives the same kind of record as check_updates, so a consumer can treat both outputs alike. The
// difference is that this one downloads the databases first and can therefore fail on the network.
Result<> check_updates_fresh(const Settings& settings)
{
    return write_result(fresh_pending_updates(settings));
}

Result<> list_orphans(const Settings& settings)
{
    return write_result(orphan_listing(settings));
}

} // namespace larkspur
