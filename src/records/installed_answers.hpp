#pragma once

// The answers of list-installed and package-info, built from the installed packages' records
// (the local index or libalpm's reading) and the repository holding each name, without a
// libalpm handle: the full program and the front build them here, so the two cannot answer
// differently.

#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"
#include "protocol/sort_order.hpp"
#include "records/local_index.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The list-installed operands, [offset] [limit] [search] [filter] [repo_filter] [sort_by]
// [sort_dir], checked; the error is the usage error the command reports.
Result<ListInstalledOptions> list_installed_options_of(const Operands& operands);

// The first registered sync database holding a package of that name, none when no database
// does.
using RepositoryOf = std::function<const std::string*(std::string_view name)>;

// Filters, counts, sorts and pages the installed packages (in the local database's order).
// `repositories`: every registered sync database; `warnings`: pacman.conf's, then the sync
// databases'.
PackageListResponse installed_answer(const std::vector<LocalPackage>& installed,
                                     const ListInstalledOptions& options,
                                     const RepositoryOf& repository_of,
                                     const std::vector<std::string>& repositories,
                                     std::vector<std::string> warnings);

// The package-info record of an installed package; `repository`: the first registered sync
// database holding its name.
PackageDetails package_details_of(const LocalPackage& package,
                                  std::optional<std::string> repository);

} // namespace larkspur
