#include "alpm/sync_db/index_refresh.hpp"

#include "records/index_parts.hpp"

// The reads that fall back to the database file when its index cannot be used, and the index
// they queue for writing: apart from the index's own reading, so that a program that only reads
// the index links no decompressor.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace larkspur {

namespace {

// The writer reads the database again: keeping every desc of it here, for the index, would
// cost the request that found the index missing more than the index saves the next one.
void queue_sync_index_write(const SyncIndexTarget& target)
{
    index_parts::queue_index_write(target.index_file, [target]() -> std::optional<std::string> {
        std::vector<std::string> names;
        const auto packages = read_sync_db_packages(
            target.database_file, [](std::string_view) { return true; }, &names);
        // A database that changed since libalpm validated it would get an index of what it is
        // now, under what libalpm saw.
        if (!packages || identity_of(target.database_file) != target.sources.database)
            return std::nullopt;
        return encode_sync_index(target.sources, *packages, names);
    });
}

} // namespace

Result<SyncDbPackages> read_sync_db_indexed(const SyncIndexTarget& target,
                                            const std::function<bool(std::string_view)>& keep_desc)
{
    if (target.index_file.empty() || !target.sources.validated)
        return read_sync_db_packages(target.database_file, keep_desc);
    if (auto indexed = read_sync_index(target.index_file, target.sources, keep_desc))
        return std::move(indexed->packages);
    auto packages = read_sync_db_packages(target.database_file, keep_desc);
    if (packages)
        queue_sync_index_write(target);
    return packages;
}

Result<std::vector<std::string>> read_sync_db_names_indexed(const SyncIndexTarget& target)
{
    if (target.index_file.empty() || !target.sources.validated)
        return read_sync_db_names(target.database_file);
    if (auto indexed = read_sync_index(target.index_file, target.sources, {}))
        return std::vector<std::string>(indexed->names.begin(), indexed->names.end());
    auto names = read_sync_db_names(target.database_file);
    if (names)
        queue_sync_index_write(target);
    return names;
}

} // namespace larkspur
