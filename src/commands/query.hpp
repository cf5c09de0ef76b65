#pragma once

// The read-only views of the package databases: installed listing, repository search, package
// details, update check and orphans. Each handler writes one compact JSON document.

#include "alpm/handle.hpp"
#include "domain/orphans.hpp"
#include "domain/updates.hpp"
#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace larkspur {

struct ListInstalledOptions {
    std::uint64_t offset = 0;
    std::uint64_t limit = 50;
    std::optional<std::string> search;
    std::optional<std::string> filter;      // "explicit" or "dependency"; anything else: none
    std::optional<std::string> repo_filter; // a repository name, or "local"
    std::optional<std::string> sort_by;     // "name", "size", "date"
    std::optional<std::string> sort_dir;    // "desc" descends, anything else ascends
};

struct SearchOptions {
    std::string query;
    std::uint64_t offset = 0;
    std::uint64_t limit = 50;
    std::optional<bool> installed_filter; // true: installed only, false: not installed only
    std::optional<std::string> sort_by;   // "name", "version", "repository"
    std::optional<std::string> sort_dir;
};

// The responses, built without writing anything; the handlers below write them. `reader` picks
// how the sync databases are read; both readers give the same answers.
Result<PackageListResponse> installed_listing(const Settings& settings,
                                              const ListInstalledOptions& options,
                                              SyncReader reader = SyncReader::fast);
Result<SearchResponse> repository_search(const Settings& settings, const SearchOptions& options,
                                         SyncReader reader = SyncReader::fast);
Result<PackageDetails> local_package_details(const Settings& settings, std::string_view name,
                                             SyncReader reader = SyncReader::fast);
Result<SyncPackageDetails> sync_package_details(const Settings& settings, std::string_view name,
                                                const std::optional<std::string>& repo,
                                                SyncReader reader = SyncReader::fast);
Result<OrphanListResponse> orphan_listing(const Settings& settings,
                                          SyncReader reader = SyncReader::fast);

Result<> list_installed(const Settings& settings, const ListInstalledOptions& options);
Result<> search(const Settings& settings, const SearchOptions& options);
Result<> local_package_info(const Settings& settings, std::string_view name);
Result<> sync_package_info(const Settings& settings, std::string_view name,
                           const std::optional<std::string>& repo);
Result<> check_updates(const Settings& settings);
Result<> check_updates_fresh(const Settings& settings);
Result<> list_orphans(const Settings& settings);

} // namespace larkspur
