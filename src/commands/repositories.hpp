#pragma once

// The sync repositories: the search over their names and descriptions (search) and one
// package's details (sync-info). Each reads the databases and builds its document with
// records/repository_answers.hpp, without writing anything; the adapters write it.

#include "alpm/sync_db/reader.hpp"
#include "records/repository_answers.hpp"
#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace larkspur {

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
