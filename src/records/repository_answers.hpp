#pragma once

// The answers of search and sync-info, built from the sync database entries the readers give
// (the fast reader, the query index, or libalpm's packages seen as entries) without a libalpm
// handle: the full program and the front, which answers from the index without loading
// libalpm, build them here, so the two cannot answer differently.

#include "core/error.hpp"
#include "core/text.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"
#include "protocol/sort_order.hpp"
#include "records/desc.hpp"
#include "records/sync_packages.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// The installed_filter operand: "installed" or "not-installed"; any other word, or none, keeps
// both.
enum class InstalledFilter { none, installed, not_installed };
// The sort_by operand: "name", "version" (in vercmp's order) or "repository"; any other word, or
// none, keeps the databases' order.
enum class SearchSort { none, name, version, repository };

struct SearchOptions {
    std::string query;
    std::uint64_t offset = 0;
    std::uint64_t limit = 50;
    InstalledFilter installed_filter = InstalledFilter::none;
    SearchSort sort_by = SearchSort::none;
    SortDirection sort_dir = SortDirection::ascending;
};

// The search operands, QUERY [offset] [limit] [installed_filter] [sort_by] [sort_dir], checked;
// the error is the usage error the command reports.
Result<SearchOptions> search_options_of(const Operands& operands);

// A sync package whose name or description holds the query.
struct SearchMatch {
    const SyncEntry* entry;
    const std::string* repository;
    std::optional<std::string> installed_version; // none: not installed
};

// Case-insensitive, on names and descriptions.
class SearchQuery {
public:
    explicit SearchQuery(std::string_view query) : m_matcher(to_lower(query)) {}

    // Adds the entries of one database that match, in its order.
    template <class Entries>
    void add_matches(std::vector<SearchMatch>& matches, const std::string& repository,
                     const Entries& entries) const
    {
        for (const SyncEntry& entry : entries)
            if (m_matcher.matches(entry.name) ||
                (entry.description && m_matcher.matches(*entry.description)))
                matches.push_back({&entry, &repository, std::nullopt});
    }

private:
    LowerCaseMatcher m_matcher;
};

// The installed version of a package name, none when it is not installed.
using InstalledVersion = std::function<std::optional<std::string>(std::string_view name)>;

// Marks, filters, sorts and pages the matches (from every database, in registration order).
// `installed_version` is asked only about matches, so a search that finds nothing never needs
// the local database. `repositories`: every registered sync database.
SearchResponse search_answer(std::vector<SearchMatch> matches, const SearchOptions& options,
                             const InstalledVersion& installed_version,
                             std::vector<std::string> repositories);

// What alpm_pkg_download_size gives for a sync package: nothing when its file is in a cache
// directory, what a partial download there still lacks, else the whole archive. The cache
// directories as libalpm holds them, each ending in '/', in its order.
std::int64_t download_size_of(const std::vector<std::string>& cache_dirs,
                              const SyncDescFields& fields);

// The entry called `name` among entries in name order (SyncDbPackages::entries), if any.
const SyncEntry* find_sync_entry(const std::vector<SyncEntry>& entries, std::string_view name);

// The sync-info record of an entry whose desc was kept.
SyncPackageDetails sync_details_of(const SyncEntry& entry, const std::string& repository,
                                   const std::vector<std::string>& cache_dirs);

} // namespace larkspur
