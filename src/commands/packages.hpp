#pragma once

// Installing, removing and downgrading single packages, each but the downgrade with its
// preflight. They run the course of src/transaction like the system upgrade; they differ only in
// their flags and in how they add their targets:
//
//   install    - as pacman -S --needed: the named packages, providers or groups from the sync
//                databases ("repo/name" picks the repository), their missing dependencies;
//   remove     - as pacman -Rs: the named packages (or installed groups) and the dependencies
//                that only they needed and that were installed as dependencies; no cascade;
//   downgrade  - as pacman -U: the package file of that name and version in the cache.
//
// Every target is checked before a transaction starts: a name nothing offers, a package that is
// not installed, a HoldPkg or a version missing from the cache ends the command with nothing
// locked and nothing changed.

#include "alpm/handle.hpp"
#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// Whether a target may name its repository ("extra/name").
enum class RepoPrefix { allowed, refused };

// The operand checks, before anything is read: at least one name, and each a package name
// (letters, digits and "@._+-"), with one "repo/" in front where allowed. Usage errors.
Result<> check_target_names(const std::vector<std::string>& names, RepoPrefix prefix);

// The preflight documents, built without writing anything.
Result<PreflightResponse> install_preflight(const Settings& settings,
                                            const std::vector<std::string>& names);
Result<PreflightResponse> removal_preflight(const Settings& settings,
                                            const std::vector<std::string>& names);

// install / preflight-install
Result<> install_packages(const Settings& settings, const std::vector<std::string>& names);
Result<> preflight_install(const Settings& settings, const std::vector<std::string>& names);

// remove / preflight-remove
Result<> remove_packages(const Settings& settings, const std::vector<std::string>& names);
Result<> preflight_remove(const Settings& settings, const std::vector<std::string>& names);

// downgrade NAME VERSION
Result<> downgrade_package(const Settings& settings, const std::string& name,
                           const std::string& version);

} // namespace larkspur
