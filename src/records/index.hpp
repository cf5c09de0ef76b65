#pragma once

// The query index: what the fast reader takes from a sync database file, kept in a file of its
// own beside it, so that a query after the first reads a few pages instead of inflating the
// whole database. The index of a database is used only while everything it was made from is
// as it was: the database file, its signature, the repository's effective signature level and
// the keyring files libalpm checked the signature with. Anything else about the index file
// (another version, a size or a checksum that does not match, an owner other than the running
// user or root, write access for anybody else) makes it count as missing: the query reads the
// database as it would without an index and writes a fresh one when the directory allows.
//
// Layout, in the host's byte order (the header records it): a header with the identities of
// the sources, a table of packages in name order, the names of the database in archive order,
// their texts, then each package's whole desc. One SHA-256 covers everything up to the descs;
// each desc has its own in the table, checked when a query takes that desc, so a query never
// reads more of the file than it uses and never uses a byte the checksums do not cover.

#include "core/error.hpp"
#include "records/sync_packages.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// What identifies one state of a file: a file replaced or changed in any way has another.
// A missing file has the identity of none.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const std::filesystem::path& file);

// What libalpm's validation of a database rested on, and its outcome.
struct SyncIndexSources {
    FileIdentity database;
    FileIdentity signature;
    std::int64_t sig_level = 0;
    std::array<FileIdentity, 3> keyring; // pubring.gpg, pubring.kbx, trustdb.gpg
    bool validated = false;

    bool operator==(const SyncIndexSources&) const = default;
};

// The sources of `database_file` as they are now; `gpg_dir` ends in '/'.
SyncIndexSources current_sources(const std::filesystem::path& database_file, std::int64_t sig_level,
                                 const std::string& gpg_dir, bool validated);

// Where this process keeps its index files: $LARKSPUR_CACHE_DIR when set and not empty, else
// /var/cache/larkspur-backend/ for root, $XDG_CACHE_HOME/larkspur-backend/ or
// ~/.cache/larkspur-backend/ for anybody else. Empty when none can be named.
std::filesystem::path query_index_directory();

// Whether this process may use `directory` for its index files: it is missing (writing an index
// creates it), or a directory owned by the running user or root that neither its group nor
// others may write. The error says why not.
Result<> index_directory_trusted(const std::filesystem::path& directory);

// Creates `directory` when it is missing, with its missing parents, each with mode 0755 for root
// and 0700 for anybody else whatever the umask; then index_directory_trusted.
Result<> make_index_directory(const std::filesystem::path& directory);

// query_index_directory() when it may be used; otherwise `path` is empty, and `refused` says why
// when the directory is there but not trusted (a warning for the replies that carry them).
struct TrustedIndexDirectory {
    std::filesystem::path path;
    std::optional<std::string> refused;
};
TrustedIndexDirectory trusted_query_index_directory();

// The index file of a database file in `directory`, named after the database's path.
std::filesystem::path sync_index_file(const std::filesystem::path& directory,
                                      const std::filesystem::path& database_file);

// The packages and archive-order names an index file holds, when it is whole, trusted and made
// from exactly `sources`; the error says why not. `keep_desc` as for read_sync_db_packages.
struct IndexedSyncDb {
    SyncDbPackages packages;
    std::vector<std::string_view> names;
};
Result<IndexedSyncDb> read_sync_index(const std::filesystem::path& index_file,
                                      const SyncIndexSources& sources,
                                      const std::function<bool(std::string_view)>& keep_desc);

// The index file's bytes for `packages` (every desc kept) and `names`, as read from `sources`;
// none where SHA-256 is not available.
std::optional<std::string> encode_sync_index(const SyncIndexSources& sources,
                                             const SyncDbPackages& packages,
                              const std::vector<std::string>& names);

// Writes `bytes` as `index_file`: a temporary file in the same directory (made by
// make_index_directory, and never one it refuses), renamed over it, so a reader sees the old
// file or the new one whole. The temporary file goes on every path: removed when writing fails,
// and no SIGINT, SIGTERM or SIGHUP ends the process while it exists; the ones of a killed writer
// (.index-XXXXXX, untouched for a minute) are removed first.
Result<> write_index_file(const std::filesystem::path& index_file, std::string_view bytes);

// The index files the reads of alpm/sync_db/index_refresh.hpp (and those of the local database,
// local_index.hpp) found missing or stale are written when the process exits, by a child of its
// own, after the answer. This writes them now, in this process: for a process that ends without
// exit().
void write_pending_sync_indexes();

// Waits until every child writing index files into `directory` is done.
void writers_done(const std::filesystem::path& directory);

} // namespace larkspur
