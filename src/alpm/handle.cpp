/*
 * Sets up libalpm handles from the parsed pacman configuration and reads the sync databases
 * registered on them. Setup runs from alpm_initialize through the options to the repositories, and
 * the first refusal ends it with the new handle released. Reading begins by sorting out the
 * databases that are downloaded and valid; these go either to libalpm or to worker threads with
 * this program's own readers, and one that cannot be read becomes a warning while the others carry
 * on. Registration order is kept throughout, since the repository index lets the first database
 * naming a package win. Workers are given file names and prepared targets, not the handle, which
 * stays with the calling thread.
 */
#include "alpm/handle.hpp"

#include "alpm/compat.hpp"
#include "alpm/sync_db/reader.hpp"
#include "core/file_io.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <new>
#include <thread>
#include <utility>

namespace larkspur {

// Takes the text from the error code the handle holds at this moment, so call it straight after
// the failed libalpm call: another call in between may replace the code.
Error alpm_failure(alpm_handle_t* handle, std::string_view context)
{
    return Error::failure(alpm_strerror(alpm_errno(handle))).with_context(context);
}

AlpmHandle::AlpmHandle(alpm_handle_t* handle, PacmanConfig config, Settings settings)
    : m_handle(handle), m_config(std::move(config)), m_settings(std::move(settings))
{
}

// The source is left with a null handle, which release() takes as nothing to do, so exactly one of
// the two objects frees the libalpm handle.
AlpmHandle::AlpmHandle(AlpmHandle&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_config(std::move(other.m_config)),
      m_settings(std::move(other.m_settings)), m_release(other.m_release),
      m_download_noted(other.m_download_noted)
{
}

AlpmHandle& AlpmHandle::operator=(AlpmHandle&& other) noexcept
{
    // Without this test a self-move would release the handle and then go on using an object that
    // has lost it.
    if (this != &other) {
        // The old handle has to go first, while m_handle and m_release still describe it; after
        // the assignments below it could no longer be reached.
        release();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_config = std::move(other.m_config);
        m_settings = std::move(other.m_settings);
        m_release = other.m_release;
        m_download_noted = other.m_download_noted;
    }
    return *this;
}

AlpmHandle::~AlpmHandle()
{
    release();
}

// Ends the ownership in one of two ways: the handle is freed, or, for Release::at_exit, parked in
// a list that lives as long as the process. Both set m_handle to null, so a second call does
// nothing.
void AlpmHandle::release() noexcept
{
    if (m_handle == nullptr)
        return;
    // A transaction still alive here holds the database lock; alpm_trans_release removes it.
    const bool had_transaction = alpm_trans_get_flags(m_handle) != -1;
    // alpm_trans_get_flags gives -1 when the handle has no transaction, so this runs only for one
    // that was initialised and not yet released.
    if (had_transaction)
        alpm_trans_release(m_handle);
    // Only a handle found without a transaction may be left to the end of the process; one that
    // still had a transaction is freed in full whatever its mode.
    if (m_release == Release::at_exit && !had_transaction) {
        try {
            // Kept reachable, and never destroyed, so that leak checkers see memory the process
            // still holds rather than memory it lost.
            static auto* const left_to_exit = new std::vector<alpm_handle_t*>();
            // The handle is stored before m_handle is cleared. If storing it throws, m_handle is
            // still set and control falls through to alpm_release below.
            left_to_exit->push_back(m_handle);
            m_handle = nullptr;
            return;
        } catch (const std::bad_alloc&) {
            // No room to keep it: free it after all.
        }
    }
    alpm_release(m_handle);
    m_handle = nullptr;
}

namespace {

using StringList = std::vector<std::string>;

// Applies one list option, stopping at the first entry libalpm refuses.
template <class Add>
Result<> add_each(alpm_handle_t* handle, const StringList& values, std::string_view what, Add add)
{
    // An empty list leaves the option untouched. Entries accepted before a refused one stay on the
    // handle, which does no harm because create_handle drops the whole handle on an error.
    for (const auto& value : values) {
        if (add(handle, value.c_str()) != 0)
            return std::unexpected(alpm_failure(
                handle, std::string("setting ") + std::string(what) + " '" + value + "'"));
    }
    return {};
}

// libalpm refuses a download user it cannot look up, without saying why: the cause is looked
// up here.
Result<> set_download_user(alpm_handle_t* handle, const std::string& user)
{
    if (alpm_compat::set_download_user(handle, user.c_str()) == 0)
        return {};
    // getpwnam returns null both for an unknown user and for a failed lookup, and leaves errno
    // alone on success. Clearing it first lets 0 mean that the user does not exist, where a stale
    // value would be reported as a lookup error.
    errno = 0;
    const passwd* entry = ::getpwnam(user.c_str());
    const std::string cause = entry != nullptr ? alpm_strerror(alpm_errno(handle))
                              : errno == 0
                                  ? "the user does not exist"
                                  : std::string("cannot look the user up: ") + std::strerror(errno);
    return fail("setting DownloadUser '" + user + "': " + cause);
}

// Copies the configuration onto a fresh handle, one option after the other, and returns at the
// first one libalpm refuses. The ignored packages of the settings are added to the same libalpm
// list as IgnorePkg, so the two sets combine and neither replaces the other.
Result<> apply_options(alpm_handle_t* handle, const PacmanConfig& config, const Settings& settings)
{
    // Gives the plain setters the same Result as add_each. The status is worked out before the
    // call, so the error code read here is still the one that setter left.
    const auto check = [&](int status, std::string_view what) -> Result<> {
        if (status != 0)
            return std::unexpected(
                alpm_failure(handle, std::string("setting ") + std::string(what)));
        return {};
    };
    Result<> step;
// Returns from apply_options itself, not from a nested scope, which is why it is a macro; it is
// undefined again at the end of the function.
#define LARKSPUR_TRY(expression)                                                                   \
    if (step = (expression); !step)                                                                \
        return step;
    LARKSPUR_TRY(add_each(handle, config.cache_dirs, "cache directory", alpm_option_add_cachedir))
    LARKSPUR_TRY(add_each(handle, config.hook_dirs, "hook directory", alpm_option_add_hookdir))
    LARKSPUR_TRY(check(alpm_option_set_gpgdir(handle, config.gpg_dir.c_str()), "GnuPG directory"))
    LARKSPUR_TRY(check(alpm_option_set_logfile(handle, config.log_file.c_str()), "log file"))
    LARKSPUR_TRY(
        add_each(handle, config.architectures, "architecture", alpm_option_add_architecture))
    LARKSPUR_TRY(check(alpm_option_set_default_siglevel(handle, config.sig_level), "SigLevel"))
    LARKSPUR_TRY(check(alpm_option_set_local_file_siglevel(handle, config.local_file_sig_level),
                       "LocalFileSigLevel"))
    LARKSPUR_TRY(check(alpm_option_set_remote_file_siglevel(handle, config.remote_file_sig_level),
                       "RemoteFileSigLevel"))
    LARKSPUR_TRY(add_each(handle, config.ignore_pkg, "IgnorePkg", alpm_option_add_ignorepkg))
    LARKSPUR_TRY(
        add_each(handle, settings.ignored_packages, "ignored package", alpm_option_add_ignorepkg))
    LARKSPUR_TRY(add_each(handle, config.ignore_group, "IgnoreGroup", alpm_option_add_ignoregroup))
    LARKSPUR_TRY(add_each(handle, config.no_upgrade, "NoUpgrade", alpm_option_add_noupgrade))
    LARKSPUR_TRY(add_each(handle, config.no_extract, "NoExtract", alpm_option_add_noextract))
    LARKSPUR_TRY(check(alpm_option_set_usesyslog(handle, config.use_syslog ? 1 : 0), "UseSyslog"))
    LARKSPUR_TRY(
        check(alpm_option_set_checkspace(handle, config.check_space ? 1 : 0), "CheckSpace"))
    LARKSPUR_TRY(check(alpm_option_set_parallel_downloads(handle, config.parallel_downloads),
                       "ParallelDownloads"))
    LARKSPUR_TRY(check(alpm_option_set_disable_dl_timeout(handle, config.disable_download_timeout),
                       "DisableDownloadTimeout"))
    // libalpm drops to the download user only when it runs as root; anyone else cannot switch,
    // so the user is not even looked up then.
    if (config.download_user && ::geteuid() == 0) {
        LARKSPUR_TRY(set_download_user(handle, *config.download_user))
    }
    LARKSPUR_TRY(check(alpm_compat::set_sandbox_switches(
                           handle, {.disable_sandbox = config.disable_sandbox,
                                    .disable_sandbox_filesystem = config.disable_sandbox_filesystem,
                                    .disable_sandbox_syscalls = config.disable_sandbox_syscalls}),
                       "the download sandbox"))
#undef LARKSPUR_TRY
    return {};
}

Result<> register_repositories(alpm_handle_t* handle, const std::vector<RepoConfig>& repos)
{
    // The order of `repos` becomes the order of the handle's sync databases, and so decides which
    // repository wins when two hold a package of the same name.
    for (const auto& repo : repos) {
        const std::string context = "registering sync database '" + repo.name + "'";
        alpm_db_t* db = alpm_register_syncdb(handle, repo.name.c_str(), repo.sig_level);
        // A repository declared twice: pacman keeps the first and goes on, and the reader has
        // already put that in the warnings.
        if (db == nullptr && alpm_errno(handle) == ALPM_ERR_DB_NOT_NULL)
            continue;
        if (db == nullptr)
            return std::unexpected(alpm_failure(handle, context));
        // libalpm opens the file whenever it first needs it, and a FIFO or a device there would
        // block it or feed it for ever: refused before anything reads it.
        const std::string file = sync_database_file(alpm_option_get_dbpath(handle), repo.name);
        // A failed stat is let through: a database that was never downloaded has no file yet and
        // must still be registered so that a refresh can fetch it. stat follows symbolic links, so
        // a link to a regular file passes, while a directory gives EISDIR and a FIFO
        // k_not_regular_file.
        if (struct stat info{}; ::stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            return std::unexpected(
                errno_error(context, S_ISDIR(info.st_mode) ? EISDIR : k_not_regular_file));
        for (const auto& server : repo.cache_servers)
            if (alpm_compat::add_cache_server(db, server.c_str()) != 0)
                return std::unexpected(
                    alpm_failure(handle, context + ": cache server '" + server + "'"));
        for (const auto& server : repo.servers)
            if (alpm_db_add_server(db, server.c_str()) != 0)
                return std::unexpected(alpm_failure(handle, context + ": server '" + server + "'"));
        if (alpm_db_set_usage(db, repo.usage) != 0)
            return std::unexpected(alpm_failure(handle, context + ": usage"));
    }
    return {};
}

// Whether a handle gets the configured sync databases.
enum class SyncDbs { registered, none };

// A handle on the configuration's root and database path, set up as pacman sets it up, with
// the configured repositories registered when `sync_dbs` asks for them.
Result<AlpmHandle> create_handle(PacmanConfig config, const Settings& settings, Release release,
                                 SyncDbs sync_dbs)
{
    // Filled by alpm_initialize, because when that fails there is no handle to ask for the error
    // code.
    alpm_errno_t error = ALPM_ERR_OK;
    alpm_handle_t* raw = alpm_initialize(config.root_dir.c_str(), config.db_path.c_str(), &error);
    if (raw == nullptr)
        return std::unexpected(Error::failure(alpm_strerror(error))
                                   .with_context("initialising libalpm (root '" + config.root_dir +
                                                 "', database '" + config.db_path + "')"));
    // From here the wrapper owns `raw`, so each early return below frees it. `config` has been
    // moved into the wrapper, hence handle.config() from now on; `raw` stays usable as a plain
    // pointer to the same handle.
    AlpmHandle handle(raw, std::move(config), settings);
    if (auto applied = apply_options(raw, handle.config(), settings); !applied)
        return std::unexpected(std::move(applied.error()).with_context("configuring libalpm"));
    if (sync_dbs == SyncDbs::registered) {
        if (auto registered = register_repositories(raw, handle.config().repos); !registered)
            return std::unexpected(std::move(registered.error()));
    }
    // Set once the setup has succeeded, so a handle given up on the way is released in the mode it
    // was constructed with, not the requested one.
    handle.set_release(release);
    return handle;
}

} // namespace

// A given `db_path` replaces the configured database directory before libalpm starts. The local
// database and the sync database files are then both looked for under it, while every other option
// stays as configured.
Result<AlpmHandle> open_handle(const Settings& settings, PacmanConfig config, Release release,
                               const std::optional<std::string>& db_path)
{
    if (db_path)
        config.db_path = *db_path;
    return create_handle(std::move(config), settings, release, SyncDbs::registered);
}

// The configuration is read first, so an error in it is returned before any libalpm handle exists.
Result<AlpmHandle> open_system_handle(const Settings& settings, Release release)
{
    auto config = read_system_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));
    return open_handle(settings, std::move(*config), release);
}

// Sorts the registered databases into those worth reading, which it returns in registration order,
// and those it can only warn about. `report` gets the names and the warnings; its `usable` list is
// left for the caller to fill.
std::vector<SyncDatabaseFile> readable_sync_databases(const AlpmHandle& handle,
                                                      SyncDatabases& report)
{
    std::vector<SyncDatabaseFile> readable;
    for (alpm_list_t* item = handle.sync_dbs(); item != nullptr; item = item->next) {
        auto* db = static_cast<alpm_db_t*>(item->data);
        std::string name = alpm_db_get_name(db);
        // Recorded before the checks, so the names cover every registered database, including
        // those that end up as a warning.
        report.names.push_back(name);
        std::string file = sync_database_file(alpm_option_get_dbpath(handle.get()), name);
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) {
            report.warnings.push_back("sync database '" + name +
                                      "' has never been downloaded (no file " + file +
                                      "); refresh the databases");
            continue;
        }
        // The status is 0 for a valid database. The error text is taken at once, while the handle
        // still holds the code of this check.
        if (alpm_db_get_valid(db) != 0) {
            report.warnings.push_back(
                alpm_failure(handle.get(), "sync database '" + name + "' cannot be read").message);
            continue;
        }
        // `name` and `file` are moved from here, which is why the warnings that use them come
        // earlier in the loop.
        readable.push_back({db, std::move(name), std::move(file)});
    }
    return readable;
}

namespace {

// libalpm's package list of one readable database, or the warning that it cannot be read.
Result<SyncDatabase> load_with_libalpm(const AlpmHandle& handle, SyncDatabaseFile& database)
{
    // libalpm clears its error code on entry, so an empty repository (an empty list and no
    // error) is told apart from one that failed to load.
    alpm_list_t* packages = alpm_db_get_pkgcache(database.db);
    if (packages == nullptr && alpm_errno(handle.get()) != ALPM_ERR_OK)
        return std::unexpected(
            alpm_failure(handle.get(), "sync database '" + database.name + "' cannot be read"));
    // The name is moved out of `database`, so callers must not use it afterwards. The package list
    // stays libalpm's: it is borrowed from the handle and must not be freed or outlive it.
    return SyncDatabase{database.db, std::make_shared<const std::string>(std::move(database.name)),
                        packages};
}

} // namespace

// The path that relies on libalpm alone. A database that passes the first checks but fails to load
// adds its warning after the earlier ones and is left out of `usable`, though its name stays in
// `names`.
SyncDatabases load_sync_databases(const AlpmHandle& handle)
{
    SyncDatabases result;
    for (auto& database : readable_sync_databases(handle, result)) {
        auto loaded = load_with_libalpm(handle, database);
        if (!loaded) {
            result.warnings.push_back(std::move(loaded.error().message));
            continue;
        }
        result.usable.push_back(std::move(*loaded));
    }
    return result;
}

const SyncPackage* SyncPackageList::find(std::string_view package_name) const
{
    // A binary search, so `packages` must be in ascending order of name. It gives the first name
    // not less than the one sought: among "bash" and "glibc", a search for "foo" lands on "glibc",
    // which the comparison below then rejects. The pointer returned goes into the vector and ends
    // with it.
    const auto found = std::ranges::lower_bound(packages, package_name, {}, &SyncPackage::name);
    if (found == packages.end() || found->name != package_name)
        return nullptr;
    return &*found;
}

// The last member stays null because libalpm, not a parsed file, backs these entries. They hold
// libalpm's own package pointers, so the list must not be used after the handle is released.
SyncPackageList package_list_of(const SyncDatabase& database)
{
    SyncPackageList list{database.db, database.name, {}, nullptr};
    for (alpm_list_t* item = database.packages; item != nullptr; item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        SyncPackage entry;
        entry.name = alpm_pkg_get_name(package);
        entry.version = alpm_pkg_get_version(package);
        if (const char* description = alpm_pkg_get_desc(package))
            entry.description = description;
        // A package without a pkgbase is its own base, as makepkg names one that is not split.
        const char* base = alpm_pkg_get_base(package);
        entry.base = base != nullptr ? std::string_view(base) : entry.name;
        entry.package = package;
        list.packages.push_back(entry);
    }
    return list;
}

// Gathers what an indexed read needs from the handle, so that the read can then run on another
// thread without it. The index file is set only when the setting is "on" and a directory is
// available; otherwise it keeps its initial value.
SyncIndexTarget index_target_of(const AlpmHandle& handle, const SyncDatabaseFile& database)
{
    SyncIndexTarget target;
    target.database_file = database.file;
    if (handle.settings().query_index == "on")
        if (const auto directory = trusted_query_index_directory().path; !directory.empty())
            target.index_file = sync_index_file(directory, database.file);
    const char* gpg_dir = alpm_option_get_gpgdir(handle.get());
    target.sources = current_sources(database.file, alpm_db_get_siglevel(database.db),
                                     gpg_dir != nullptr ? gpg_dir : "", true);
    return target;
}

namespace {

// Why the query index is not used although the setting asks for it, for the reply's warnings.
void add_index_directory_warning(const AlpmHandle& handle, SyncReader reader,
                                 std::vector<std::string>& warnings)
{
    if (reader != SyncReader::index || handle.settings().query_index != "on")
        return;
    if (auto refused = trusted_query_index_directory().refused)
        warnings.push_back(std::move(*refused));
}

} // namespace

SyncPackageLists load_sync_packages(const AlpmHandle& handle, SyncReader reader,
                                    const std::function<bool(std::string_view)>& keep_desc,
                                    const std::function<void()>& meanwhile)
{
    SyncDatabases report;
    std::vector<SyncDatabaseFile> databases = readable_sync_databases(handle, report);
    add_index_directory_warning(handle, reader, report.warnings);
    // Each slot has three states: empty when no worker ran for it, an error when its reader
    // failed, or the packages. The vector gets its full size before the threads start, so each
    // worker writes its own element and nothing is moved under it.
    std::vector<std::optional<Result<SyncDbPackages>>> fast(databases.size());
    {
        // The block ends the threads' work: each jthread joins when this vector is destroyed, so
        // every slot is final before the loop below reads it. The join also happens if `meanwhile`
        // throws, while the captured references are still valid. `keep_desc` may be called by
        // several workers at once and has to allow that.
        std::vector<std::jthread> workers;
        if (reader == SyncReader::fast) {
            for (std::size_t i = 0; i < databases.size(); ++i)
                workers.emplace_back(
                    [&, i] { fast[i] = read_sync_db_packages(databases[i].file, keep_desc); });
        }
        if (reader == SyncReader::index) {
            // The target is made in the capture, which is evaluated here before the thread starts,
            // so index_target_of uses the handle on the calling thread.
            for (std::size_t i = 0; i < databases.size(); ++i)
                workers.emplace_back([&, i, target = index_target_of(handle, databases[i])] {
                    fast[i] = read_sync_db_indexed(target, keep_desc);
                });
        }
        // Runs on the calling thread while the workers read. With a reader that starts no workers
        // it simply runs before libalpm loads the packages.
        if (meanwhile)
            meanwhile();
    }

    SyncPackageLists result;
    result.names = std::move(report.names);
    result.warnings = std::move(report.warnings);
    for (std::size_t i = 0; i < databases.size(); ++i) {
        // The first test asks whether a worker ran, the second whether it succeeded. If the second
        // of three databases fails, it alone is loaded through libalpm below and still takes the
        // second place.
        if (fast[i] && *fast[i]) {
            // The parsed packages move into shared storage that the list carries with it, so they
            // last as long as a copy of the list does.
            auto storage = std::make_shared<const SyncDbPackages>(std::move(**fast[i]));
            SyncPackageList list{databases[i].db,
                                 std::make_shared<const std::string>(databases[i].name),
                                 {},
                                 storage};
            list.packages.reserve(storage->entries().size());
            for (const SyncEntry& entry : storage->entries())
                list.packages.push_back(SyncPackage{entry});
            result.usable.push_back(std::move(list));
            continue;
        }
        // Left to libalpm, which reads it, or names what is wrong with it.
        auto loaded = load_with_libalpm(handle, databases[i]);
        if (!loaded) {
            result.warnings.push_back(std::move(loaded.error().message));
            continue;
        }
        // `keep_desc` is not applied on this path: a database loaded through libalpm comes with
        // every description it has.
        result.usable.push_back(package_list_of(*loaded));
    }
    return result;
}

// Everything the workers read or write, kept on the heap so that its address stays the same when
// the PendingRepoIndex around it moves. `workers` has to stay the last member: members are
// destroyed in reverse order, so the threads are joined before the vectors they use go away.
struct PendingRepoIndex::State {
    SyncDatabases report;
    std::vector<SyncDatabaseFile> databases;
    std::vector<SyncIndexTarget> targets;
    std::vector<Result<std::vector<std::string>>> names;
    std::vector<std::jthread> workers;
};

PendingRepoIndex::PendingRepoIndex(std::unique_ptr<State> state) : m_state(std::move(state)) {}

// Defined here because destroying the unique_ptr needs the complete State. Dropping the object
// without calling wait() therefore blocks until the workers have finished.
PendingRepoIndex::~PendingRepoIndex() = default;

// Starts one thread per readable database and returns without waiting for them; the results are
// collected by wait(). The handle is used only before the first thread starts.
PendingRepoIndex start_repo_index(const AlpmHandle& handle, SyncReader reader)
{
    auto state = std::make_unique<PendingRepoIndex::State>();
    state->databases = readable_sync_databases(handle, state->report);
    add_index_directory_warning(handle, reader, state->report.warnings);
    // Sized before any thread starts, as each worker assigns its own element and a later resize
    // would move the elements away from under it.
    state->names.resize(state->databases.size());
    // All targets are built before the loop that starts the threads, so no push_back can
    // reallocate while a worker reads. For the other readers `targets` stays empty and the workers
    // do not touch it.
    if (reader == SyncReader::index)
        for (const SyncDatabaseFile& database : state->databases)
            state->targets.push_back(index_target_of(handle, database));
    for (std::size_t i = 0; i < state->databases.size(); ++i) {
        // Captures the plain pointer because `state` itself is moved into the returned object; the
        // State it points to stays where it is.
        state->workers.emplace_back([raw = state.get(), i, reader] {
            raw->names[i] = reader == SyncReader::index
                                ? read_sync_db_names_indexed(raw->targets[i])
                                : read_sync_db_names(raw->databases[i].file, reader);
        });
    }
    return PendingRepoIndex(std::move(state));
}

// Joins the workers and merges their lists into one map from package name to repository. The names
// and warnings are moved out of the state, so call it once for each start_repo_index.
RepoIndex PendingRepoIndex::wait()
{
    State& state = *m_state;
    // A worker's result may be read only after its join. Clearing the vector afterwards drops the
    // finished threads.
    for (auto& worker : state.workers)
        worker.join();
    state.workers.clear();

    RepoIndex index;
    index.names = std::move(state.report.names);
    index.warnings = std::move(state.report.warnings);
    auto map = std::make_shared<RepoMap>();
    // An upper limit for the map, so that filling it does not rehash: lists of 100 and 50 names
    // plus one that failed reserve 150, even if some names occur twice.
    std::size_t count = 0;
    for (const auto& names : state.names)
        count += names ? names->size() : 0;
    map->reserve(count);
    for (std::size_t i = 0; i < state.databases.size(); ++i) {
        auto& names = state.names[i];
        // A database that failed adds a warning but no packages, so a later database may supply a
        // name it would otherwise have won.
        if (!names) {
            index.warnings.push_back("sync database '" + state.databases[i].name +
                                     "' cannot be read: " + names.error().message);
            continue;
        }
        // One string per database, shared by all its map entries instead of being copied for each
        // package.
        const auto repository = std::make_shared<const std::string>(state.databases[i].name);
        // try_emplace keeps the first entry: the database registered first wins.
        for (auto& name : *names)
            map->try_emplace(std::move(name), repository);
    }
    index.map = std::move(map);
    return index;
}

// Sets up a second, independent handle from copies of the configuration, settings and release mode
// of `like`. The options are applied again in full, but no repository is registered, so it has no
// sync databases.
Result<AlpmHandle> open_local_handle(const AlpmHandle& like)
{
    return create_handle(like.config(), like.settings(), like.release_mode(), SyncDbs::none);
}

// Builds the whole index to look up one name, so use start_repo_index directly for several. The
// index's warnings are dropped here: no result can also mean that the database holding the package
// could not be read.
std::optional<std::string> find_package_repo(const AlpmHandle& handle, std::string_view name,
                                             SyncReader reader)
{
    const RepoIndex index = start_repo_index(handle, reader).wait();
    const auto found = index.map->find(name);
    if (found == index.map->end())
        return std::nullopt;
    // Returned as a copy, since the index and the strings it shares end with this function.
    return *found->second;
}

} // namespace larkspur
