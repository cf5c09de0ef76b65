#pragma once

// The libalpm handle of one command, set up from pacman.conf the way pacman sets it up, with one
// sync database registered per configured repository, and the repository lookup by name.

#include "alpm/sync_db/index_refresh.hpp"
#include "alpm/sync_db/reader.hpp"
#include "config/pacman_conf.hpp"
#include "config/settings_file.hpp"
#include "core/error.hpp"

#include <alpm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace larkspur {

// libalpm's error as an Error, with `context` in front. Read right after the failed call.
Error alpm_failure(alpm_handle_t* handle, std::string_view context);

// What the destructor does with a handle that has no transaction: free it, or leave it to the
// end of the process. A query's handle holds no lock and writes nothing, and the process ends
// right after the query; freeing tens of thousands of packages first only costs time.
enum class Release { at_once, at_exit };

// Owns one alpm_handle_t. Move-only; the destructor releases a live transaction first, then
// the handle, so no path leaves the database lock behind.
class AlpmHandle {
public:
    AlpmHandle(alpm_handle_t* handle, PacmanConfig config, Settings settings);
    AlpmHandle(AlpmHandle&& other) noexcept;
    AlpmHandle& operator=(AlpmHandle&& other) noexcept;
    AlpmHandle(const AlpmHandle&) = delete;
    AlpmHandle& operator=(const AlpmHandle&) = delete;
    ~AlpmHandle();

    alpm_handle_t* get() const { return m_handle; }
    alpm_db_t* local_db() const { return alpm_get_localdb(m_handle); }
    // The registered sync databases, in configuration order (borrowed).
    alpm_list_t* sync_dbs() const { return alpm_get_syncdbs(m_handle); }
    const PacmanConfig& config() const { return m_config; }
    const Settings& settings() const { return m_settings; }

    void set_release(Release release) { m_release = release; }
    Release release_mode() const { return m_release; }

    // True the first time only: a stream says how it downloads once, however many of the
    // courses that download (a refresh, then a transaction) run on its handle.
    bool first_download_note() { return !std::exchange(m_download_noted, true); }

private:
    void release() noexcept;

    alpm_handle_t* m_handle = nullptr;
    PacmanConfig m_config;
    Settings m_settings;
    Release m_release = Release::at_once;
    bool m_download_noted = false;
};

// Creates the handle on `config`'s root and database path, applies the configuration as pacman
// does (plus the settings' ignored packages) and registers the sync databases. Each failure
// names its step, with libalpm's error as the cause. `db_path`, when given, takes the place of
// the configured database path.
Result<AlpmHandle> open_handle(const Settings& settings, PacmanConfig config,
                               Release release = Release::at_once,
                               const std::optional<std::string>& db_path = std::nullopt);

// open_handle on the configuration of `settings.pacman_conf` (read_system_config): the one
// reading of pacman.conf for a command that needs nothing else of it.
Result<AlpmHandle> open_system_handle(const Settings& settings, Release release = Release::at_once);

// A registered sync database whose package list could be read.
struct SyncDatabase {
    alpm_db_t* db;
    std::shared_ptr<const std::string> name;
    alpm_list_t* packages; // borrowed from libalpm, valid as long as the handle
};

struct SyncDatabases {
    std::vector<std::string> names;    // every registered sync database, in registration order
    std::vector<SyncDatabase> usable;  // those whose package list could be read, same order
    std::vector<std::string> warnings; // one per database that could not be read, with the cause
};

// Loads every registered sync database into libalpm, in registration order. One that was never
// downloaded or cannot be read is left out of `usable` and named in `warnings`; it never stops
// the caller.
SyncDatabases load_sync_databases(const AlpmHandle& handle);

// A registered sync database whose file is on disk and passed libalpm's validity check (its
// signature checked as the configuration asks).
struct SyncDatabaseFile {
    alpm_db_t* db;
    std::string name;
    std::string file;
};

// The readable sync databases in registration order; every registered name and a warning for
// each one left out go into `report`, as load_sync_databases gives them.
std::vector<SyncDatabaseFile> readable_sync_databases(const AlpmHandle& handle,
                                                      SyncDatabases& report);

// One package of a usable sync database, whichever reader read it: the views point into the
// fast reader's storage or, where libalpm read the database, into `package`.
struct SyncPackage : SyncEntry {
    alpm_pkg_t* package = nullptr;
};

struct SyncPackageList {
    alpm_db_t* db;
    std::shared_ptr<const std::string> name;
    std::vector<SyncPackage> packages; // libalpm's package-cache order: by name
    std::shared_ptr<const SyncDbPackages> storage;

    const SyncPackage* find(std::string_view package_name) const;
};

struct SyncPackageLists {
    std::vector<std::string> names;      // every registered sync database, in registration order
    std::vector<SyncPackageList> usable; // those that could be read, same order
    std::vector<std::string> warnings;   // as load_sync_databases gives them
};

// The packages of every readable sync database. With SyncReader::fast the fast reader reads
// them (with SyncReader::index, their query index where valid) on threads of their own (`keep_desc`
// as for read_sync_db_packages), while `meanwhile` runs on this thread, the only one that touches
// libalpm; a database the fast reader leaves alone, and every one with SyncReader::libalpm, is
// loaded by libalpm as load_sync_databases does, with the same warnings.
SyncPackageLists load_sync_packages(const AlpmHandle& handle, SyncReader reader,
                                    const std::function<bool(std::string_view)>& keep_desc = {},
                                    const std::function<void()>& meanwhile = {});

// libalpm's package list of a loaded sync database, in the form load_sync_packages gives.
SyncPackageList package_list_of(const SyncDatabase& database);

struct TransparentStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept
    {
        return std::hash<std::string_view>{}(text);
    }
};

// Package name to repository name, for every package of the readable sync databases; a name
// held by several databases maps to the one registered first. Each value is the repository's
// one shared name string.
using RepoMap = std::unordered_map<std::string, std::shared_ptr<const std::string>,
                                   TransparentStringHash, std::equal_to<>>;

struct RepoIndex {
    std::vector<std::string> names; // every registered sync database, in registration order
    std::shared_ptr<const RepoMap> map;
    std::vector<std::string> warnings; // as load_sync_databases gives them
};

// The repository lookup for many names at once. The databases are read on threads of their
// own while the caller goes on with libalpm (which stays on the calling thread); wait() joins.
class PendingRepoIndex {
public:
    PendingRepoIndex(PendingRepoIndex&&) = default;
    ~PendingRepoIndex();
    RepoIndex wait();

    struct State;

private:
    friend PendingRepoIndex start_repo_index(const AlpmHandle& handle, SyncReader reader);
    explicit PendingRepoIndex(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

PendingRepoIndex start_repo_index(const AlpmHandle& handle, SyncReader reader = SyncReader::index);

// The index file (none when the settings turn the index off) and the sources of a readable
// database, for read_sync_db_indexed.
SyncIndexTarget index_target_of(const AlpmHandle& handle, const SyncDatabaseFile& database);

// A second handle on the same system, set up like `like` but with no sync database, for
// loading the local database on another thread while `like` loads the sync databases.
Result<AlpmHandle> open_local_handle(const AlpmHandle& like);

// The name of the first registered sync database holding a package called `name`.
std::optional<std::string> find_package_repo(const AlpmHandle& handle, std::string_view name,
                                             SyncReader reader = SyncReader::index);

} // namespace larkspur
