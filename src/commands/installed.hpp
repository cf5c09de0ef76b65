#pragma once

// The installed packages: the filtered, sorted and paged listing (list-installed) and one
// package's details (package-info). Each builds its document without writing anything; the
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

// The filter operand: "explicit" or "dependency"; any other word, or none, lets every install
// reason through.
enum class ReasonFilter { none, explicit_installs, dependencies };
// The sort_by operand: "name", "size" or "date" (no date before every date); any other word, or
// none, keeps the local database's order.
enum class InstalledSort { none, name, size, date };

struct ListInstalledOptions {
    std::uint64_t offset = 0;
    std::uint64_t limit = 50;
    std::optional<std::string> search;
    ReasonFilter filter = ReasonFilter::none;
    std::optional<std::string> repo_filter; // a repository name, or "local"
    InstalledSort sort_by = InstalledSort::none;
    SortDirection sort_dir = SortDirection::ascending;
};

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
