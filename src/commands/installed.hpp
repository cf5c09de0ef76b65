#pragma once

// The installed packages: the filtered, sorted and paged listing (list-installed) and one
// package's details (package-info). Each builds its document without writing anything; the
// adapters write it.

#include "alpm/sync_db/reader.hpp"
#include "records/installed_answers.hpp"
#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <string_view>

namespace larkspur {

// `reader` picks how the sync databases are read; both readers give the same answers.
Result<PackageListResponse> installed_listing(const Settings& settings,
                                              const ListInstalledOptions& options,
                                              SyncReader reader = SyncReader::index);
Result<PackageDetails> local_package_details(const Settings& settings, std::string_view name,
                                             SyncReader reader = SyncReader::index);

// Operands: [offset] [limit] [search] [filter] [repo_filter] [sort_by] [sort_dir].
Result<> run_list_installed(const Operands& operands);
// Operands: NAME.
Result<> run_package_info(const Operands& operands);

} // namespace larkspur
