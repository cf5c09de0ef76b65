#pragma once

// The pieces of check-updates' answer that need no libalpm handle: IgnorePkg and IgnoreGroup
// as libalpm applies them, and how one update found goes into the answer, for the full program
// and the front alike.

#include "config/pacman_conf.hpp"
#include "config/settings_file.hpp"
#include "protocol/models.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// alpm_db_usage_t's ALPM_DB_USAGE_UPGRADE: the repository's Usage lets upgrades through.
inline constexpr int k_usage_upgrade = 1 << 3;

// alpm_pkg_should_ignore: an IgnorePkg pattern (fnmatch) matches the name, or an IgnoreGroup
// pattern one of its groups.
struct IgnoreRules {
    std::vector<std::string> packages; // IgnorePkg, then the settings' ignored packages
    std::vector<std::string> groups;   // IgnoreGroup

    bool operator()(std::string_view name, const std::vector<std::string_view>& groups) const;
};

// The rules of a handle set up from `config` and `settings`.
IgnoreRules ignore_rules_of(const PacmanConfig& config, const Settings& settings);

// An installed package with a newer version in the first registered database holding its name
// (alpm_sync_get_new_version).
struct PendingUpdate {
    std::string_view name;
    std::string_view current_version;
    std::string_view new_version;
    const std::string* repository;
    int usage = 0;        // the repository's Usage bits
    bool ignored = false; // IgnorePkg/IgnoreGroup holds for either version
    std::int64_t download_size = 0;
    std::int64_t current_size = 0;
    std::int64_t new_size = 0;
};

// The update in the answer, or the warning of an update the upgrade leaves out (pacman -Qu
// marks it "[ignored]"): ignored, or from a repository whose Usage excludes upgrades.
void add_pending_update(UpdatesResponse& response, const PendingUpdate& update);

} // namespace larkspur
