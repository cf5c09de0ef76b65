#pragma once

// The reads of a sync database through its query index that fall back to the database file
// (the fast reader) when the index cannot be used, queueing the index to be written.

#include "alpm/sync_db/reader.hpp"
#include "records/index.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// One database for the index-backed reads below: its file, its index file (empty: no index)
// and the sources as they were when libalpm validated it.
struct SyncIndexTarget {
    std::filesystem::path database_file;
    std::filesystem::path index_file;
    SyncIndexSources sources;
};

// The packages of a database through its index, or through the fast reader (the index to be
// written at the end) when the index cannot be used; the error is the fast reader's.
Result<SyncDbPackages> read_sync_db_indexed(const SyncIndexTarget& target,
                                            const std::function<bool(std::string_view)>& keep_desc);

// read_sync_db_names through the index in the same way.
Result<std::vector<std::string>> read_sync_db_names_indexed(const SyncIndexTarget& target);

} // namespace larkspur
