#pragma once

// A reader of sync database files for the read-only queries. libalpm builds a full package
// record for every entry of a database, inflating it with zlib; a query needs a few fields of
// each entry. This reader takes the whole file at once, inflates a gzip database with ISA-L
// (other compressions go through libarchive), walks the tar entries in place and takes only
// what the query asks for from each "desc" (desc.hpp). The repository lookup reads the names
// alone.
//
// It reads a database only where it can vouch that libalpm reads it the same way: anything
// unusual (a damaged archive, a key it does not know, a name libalpm would reject, a package
// twice in one database, ...) makes it give up with an error, and the caller lets libalpm read
// that database instead, so the answer and its warnings stay libalpm's.

#include "core/error.hpp"
#include "records/desc.hpp"
#include "records/sync_packages.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// Which reader a query uses for the sync databases: this one, libalpm's package cache alone
// (what the transactions use), or the query index (index.hpp) where it is valid and this one
// where not. All give the same answers.
enum class SyncReader { fast, libalpm, index };

// Reads the packages of a sync database file. `keep_desc`, when given, picks the packages
// whose whole desc is kept for parse_sync_desc. `names`, when given, also receives what
// read_sync_db_names gives for the file, from the same walk. An error says why the file was
// left to libalpm.
Result<SyncDbPackages>
read_sync_db_packages(const std::filesystem::path& file,
                      const std::function<bool(std::string_view)>& keep_desc = {},
                      std::vector<std::string>* names = nullptr);

// The package names of a database file in archive order, read straight from the archive's
// entry names without parsing the entries: the repository lookup needs nothing else, and
// skipping the parse makes it cheaper than loading the databases into libalpm, in time and in
// memory. libalpm takes a package's name from its entry directory, "name-pkgver-pkgrel/", and
// so does this; an entry name without a version is an error, as libalpm reports it. The fast
// reader walks a gzip database; libarchive reads the others, and any file the fast walk does
// not vouch for, so the errors are libarchive's words.
Result<std::vector<std::string>> read_sync_db_names(const std::filesystem::path& file,
                                                    SyncReader reader = SyncReader::fast);

} // namespace larkspur
