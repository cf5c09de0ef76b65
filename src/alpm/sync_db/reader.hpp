#pragma once

// A reader of sync database files for the read-only queries. libalpm builds a full package
// record for every entry of a database, inflating it with zlib; a query needs a few fields of
// each entry. This reader takes the whole file at once, inflates a gzip database with ISA-L
// (other compressions go through libarchive), walks the tar entries in place and takes only
// what the query asks for from each "desc".
//
// It reads a database only where it can vouch that libalpm reads it the same way: anything
// unusual (a damaged archive, a key it does not know, a name libalpm would reject, a package
// twice in one database, ...) makes it give up with an error, and the caller lets libalpm read
// that database instead, so the answer and its warnings stay libalpm's.

#include "core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace larkspur {

// Which reader a query uses for the sync databases: this one, or libalpm's package cache
// alone (what the transactions use). Both give the same answers.
enum class SyncReader { fast, libalpm };

// One package of a sync database: name and version as libalpm takes them from the entry's
// directory, the description, and the whole desc text when the caller asked to keep it. Each
// view is followed by a NUL, as a C string.
struct SyncEntry {
    std::string_view name;
    std::string_view version;
    std::optional<std::string_view> description;
    std::string_view desc;
};

// The packages of one database file. The views point into storage this object owns.
class SyncDbPackages {
public:
    SyncDbPackages();
    SyncDbPackages(SyncDbPackages&&) noexcept;
    SyncDbPackages& operator=(SyncDbPackages&&) noexcept;
    ~SyncDbPackages();

    // In libalpm's package-cache order: by name.
    const std::vector<SyncEntry>& entries() const { return m_entries; }

    struct Storage;

private:
    friend Result<SyncDbPackages>
    read_sync_db_packages(const std::filesystem::path&,
                          const std::function<bool(std::string_view)>&);
    std::unique_ptr<Storage> m_storage;
    std::vector<SyncEntry> m_entries;
};

// Reads the packages of a sync database file. `keep_desc`, when given, picks the packages
// whose whole desc is kept for parse_sync_desc. An error says why the file was left to libalpm.
Result<SyncDbPackages>
read_sync_db_packages(const std::filesystem::path& file,
                      const std::function<bool(std::string_view)>& keep_desc = {});

// Calls `on_entry` with the path of every entry of a gzip database, in archive order, until it
// gives an error. Non-gzip files and anything unusual give an error: the caller reads those
// with libarchive.
Result<> walk_gzip_sync_db_paths(const std::filesystem::path& file,
                                 const std::function<Result<>(std::string_view)>& on_entry);

// Every field of a desc the read-only queries show, as libalpm reads them.
struct SyncDescFields {
    std::optional<std::string_view> description;
    std::optional<std::string_view> url;
    std::optional<std::string_view> filename;
    std::optional<std::string_view> packager;
    std::optional<std::string_view> architecture;
    std::vector<std::string_view> licenses;
    std::vector<std::string_view> groups;
    std::vector<std::string_view> provides;
    std::vector<std::string_view> depends;
    std::vector<std::string_view> optdepends;
    std::vector<std::string_view> conflicts;
    std::vector<std::string_view> replaces;
    std::int64_t download_size = 0;  // %CSIZE%; -1 where libalpm cannot read the number
    std::int64_t installed_size = 0; // %ISIZE%, the same way
    std::int64_t build_date = 0;     // 0 where libalpm cannot read it
};

// The fields of a desc that read_sync_db_packages kept (it has checked it already). Dependency
// entries are whole lines ("foo>=1", "bar: why"), as in the file.
SyncDescFields parse_sync_desc(std::string_view desc);

} // namespace larkspur
