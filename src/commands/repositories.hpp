#pragma once

// The sync repositories: the search over their names and descriptions (search) and one
// package's details (sync-info). Each builds its document without writing anything; the
// adapters write it.

#include "alpm/sync_db/reader.hpp"
#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"
#include "protocol/sort_order.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// `reader` picks how the sync databases are read; both readers give the same answers.
Result<SearchResponse> repository_search(const Settings& settings, const SearchOptions& options,
                                         SyncReader reader = SyncReader::index);
// From the first database, in registration order, that holds the name; only `repo` when given.
Result<SyncPackageDetails> sync_package_details(const Settings& settings, std::string_view name,
                                                const std::optional<std::string>& repo,
                                                SyncReader reader = SyncReader::index);

// Operands: QUERY [offset] [limit] [installed_filter] [sort_by] [sort_dir].
Result<> run_search(const Operands& operands);
// Operands: NAME [repo].
Result<> run_sync_info(const Operands& operands);

} // namespace larkspur
