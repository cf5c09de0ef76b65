#pragma once

// Installing, removing and downgrading single packages, each with its preflight. They run the
// course of alpm/courses like the system upgrade; they differ only in their flags and in how they
// add their targets:
//
//   install    - as pacman -S --needed: the named packages, providers or groups from the sync
//                databases ("repo/name" picks the repository), their missing dependencies;
//   remove     - as pacman -Rs: the named packages (or installed groups) and the dependencies
//                that only they needed and that were installed as dependencies; no cascade;
//   downgrade  - as pacman -U: the package file of that name and version in the cache, else
//                the Arch Linux Archive's, fetched as pacman -U URL fetches it (a preflight's
//                into a private directory that it removes);
//   install-file - as pacman -U FILES URLS: package files by absolute path, or by http(s) URL
//                fetched through libalpm (into the cache; a preflight's into a private
//                directory that it removes).
//
// Every target is checked before a transaction starts: a name nothing offers, a package that is
// not installed, a HoldPkg or a version in neither the cache nor the Archive ends the command
// with nothing locked and nothing changed. Each changing command takes the plan of its preflight
// as a last, optional operand, and then commits only a transaction of that plan.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <string>
#include <vector>

namespace larkspur {

// The preflight documents, built without writing anything.
Result<PreflightResponse> install_preflight(const Settings& settings,
                                            const std::vector<std::string>& names);
Result<PreflightResponse> removal_preflight(const Settings& settings,
                                            const std::vector<std::string>& names);
Result<PreflightResponse> downgrade_preflight(const Settings& settings, const std::string& name,
                                              const std::string& version);

// The targets of install-file: absolute paths of regular files, and http(s) URLs.
struct PackageFileTargets {
    std::vector<std::string> files;
    std::vector<std::string> urls;
};
Result<PreflightResponse> file_install_preflight(const Settings& settings,
                                                 const PackageFileTargets& targets);

// install-file TARGETS [plan] / preflight-install-file TARGETS: comma-separated.
Result<> run_install_file(const Operands& operands);
Result<> run_preflight_install_file(const Operands& operands);

// install NAMES [plan] / preflight-install NAMES: comma-separated, each "[repo/]name".
Result<> run_install(const Operands& operands);
Result<> run_preflight_install(const Operands& operands);

// remove NAMES [plan] / preflight-remove NAMES
Result<> run_remove(const Operands& operands);
Result<> run_preflight_remove(const Operands& operands);

// downgrade NAME VERSION [plan] / preflight-downgrade NAME VERSION
Result<> run_downgrade(const Operands& operands);
Result<> run_preflight_downgrade(const Operands& operands);

} // namespace larkspur
