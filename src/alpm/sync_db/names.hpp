#pragma once

// The package names of sync database files, read straight from the archives' entry names
// without parsing the entries: the repository lookup needs nothing else, and skipping the
// parse makes it cheaper than loading the databases into libalpm, in time and in memory.

#include "core/error.hpp"
#include "alpm/sync_db/reader.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace larkspur {

// The names in archive order. libalpm takes a package's name from its entry directory,
// "name-pkgver-pkgrel/", and so does this; an entry name without a version is an error, as
// libalpm reports it. The fast reader walks a gzip database; libarchive reads the others, and
// any file the fast walk does not vouch for, so the errors are libarchive's words.
Result<std::vector<std::string>> read_sync_db_names(const std::filesystem::path& file,
                                                    SyncReader reader = SyncReader::fast);

} // namespace larkspur
