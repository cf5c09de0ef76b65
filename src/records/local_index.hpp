#pragma once

// The local database's part of the query index: what the read-only queries take from every
// installed package, kept in one file, so that a query reads one mapped file instead of the
// desc of every installed package. It is made from libalpm's reading of the local database and
// holds the packages in libalpm's package-cache order (by name), each field as libalpm gives it.
//
// An index file is used only while the local database is as it was when the file was made:
// the same entries in its directory and, for each one, the same desc file (device, inode, size,
// modification and change times), one stat each; and only when the file itself is trusted as
// the sync part's are (index.hpp): this program's magic, version and byte order, the size and
// a checksum over the whole file, a regular file of the running user or root that nobody else
// may write. Anything else makes it count as missing.
//
// This reader needs nothing but the C++ library and this program's core: a program that does
// not load libalpm can answer from it.

#include "core/error.hpp"
#include "records/index.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// The version constraint of a dependency, as libalpm's alpm_depmod_t names them.
enum class VersionBound : std::uint8_t { any, equal, at_least, at_most, above, below };

// A dependency, an optional dependency or a provision: the name, and the version the bound
// applies to (empty with VersionBound::any).
struct LocalDependency {
    std::string_view name;
    VersionBound bound = VersionBound::any;
    std::string_view version;
};

// How a package was checked when it was installed, libalpm's alpm_pkgvalidation_t bits.
namespace validation_bits {
constexpr std::uint32_t none = 1u << 0;
constexpr std::uint32_t md5sum = 1u << 1;
constexpr std::uint32_t sha256sum = 1u << 2;
constexpr std::uint32_t signature = 1u << 3;
} // namespace validation_bits

// One installed package. Every view is followed by a NUL, as a C string.
struct LocalPackage {
    std::string_view name;
    std::string_view version;
    std::optional<std::string_view> description;
    std::int64_t installed_size = 0;
    std::int64_t install_date = 0; // 0: none recorded
    bool dependency = false;       // installed as a dependency (not explicitly)
    std::vector<std::string_view> groups;
    std::vector<LocalDependency> depends;
    std::vector<LocalDependency> optdepends;
    std::vector<LocalDependency> provides;
    std::optional<std::string_view> url;
    std::optional<std::string_view> packager;
    std::optional<std::string_view> architecture;
    std::int64_t build_date = 0;
    std::uint32_t validation = 0; // validation_bits; 0: unknown
    std::vector<std::string_view> licenses;
    std::vector<LocalDependency> conflicts;
    std::vector<LocalDependency> replaces;
};

// Whether a reading fills the dependency lists (depends, optdepends, provides, conflicts,
// replaces) and the texts only package-info prints (URL, packager, architecture, licenses) or
// leaves them empty: only the orphan test and package-info need them.
enum class Dependencies { skipped, read };

// The installed packages in libalpm's package-cache order; the views point into storage
// `owner` keeps alive (none where they point into a libalpm handle's packages).
struct LocalPackages {
    std::shared_ptr<const void> owner;
    std::vector<LocalPackage> packages;
};

// One entry of the local database's directory: a package's directory, whose desc is recorded,
// or anything else, recorded itself.
struct LocalDbEntry {
    std::string name;
    bool directory = false;
    FileIdentity identity; // of name/desc for a directory, else of the entry

    bool operator==(const LocalDbEntry&) const = default;
};

// What an index of the local database was made from: the reader that made it (libalpm's
// version: another one may read a desc otherwise) and the directory's entries, by name.
struct LocalIndexSources {
    std::string reader;
    std::vector<LocalDbEntry> entries;

    bool operator==(const LocalIndexSources&) const = default;
};

// The sources of `local_dir` (DBPath/local) as they are now, for `reader`. A directory that
// cannot be read has no entries.
LocalIndexSources local_index_sources(const std::filesystem::path& local_dir,
                                      std::string_view reader);

// The index file of the local database `local_dir` in `directory`, named after its path.
std::filesystem::path local_index_file(const std::filesystem::path& directory,
                                       const std::filesystem::path& local_dir);

// The installed packages an index file holds, when it is whole, trusted and made from exactly
// what `local_dir` holds now (local_index_sources for `reader`, taken only once the file itself
// has passed); the error says why not.
Result<LocalPackages> read_local_index(const std::filesystem::path& index_file,
                                       const std::filesystem::path& local_dir,
                                       std::string_view reader,
                                       Dependencies dependencies = Dependencies::read);

// The index file's bytes for `packages`, read from `sources`; none where SHA-256 is not
// available.
std::optional<std::string> encode_local_index(const LocalIndexSources& sources,
                               const std::vector<LocalPackage>& packages);

// The index file is to be written when the process exits, as the sync part's index files are
// (write_pending_sync_indexes), from what `read` gives then: the sources of `local_dir` are
// taken first, then `read` reads the packages (nothing: write no index).
void queue_local_index_write(const std::filesystem::path& index_file,
                             const std::filesystem::path& local_dir, std::string_view reader,
                             std::function<std::optional<std::vector<LocalPackage>>()> read);

} // namespace larkspur
