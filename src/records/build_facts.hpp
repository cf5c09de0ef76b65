#pragma once

// What the build knows of the libalpm it is built against, without <alpm.h>: for the code that
// never loads libalpm (the front, pacman.conf's reader, the query index) and must still answer
// as this libalpm would. cmake/AlpmCompat.cmake finds each fact when configuring; the rest of
// the version differences, which need libalpm's types, are in alpm/compat.hpp.

#include "alpm_features.h"

namespace larkspur {

// The values of libalpm's alpm_siglevel_t and alpm_db_usage_t bits, which the settings of
// pacman.conf are made of (alpm/compat.hpp checks them against <alpm.h>).
namespace alpm_bits {
inline constexpr int sig_package = 1 << 0;
inline constexpr int sig_package_optional = 1 << 1;
inline constexpr int sig_package_marginal_ok = 1 << 2;
inline constexpr int sig_package_unknown_ok = 1 << 3;
inline constexpr int sig_database = 1 << 10;
inline constexpr int sig_database_optional = 1 << 11;
inline constexpr int sig_database_marginal_ok = 1 << 12;
inline constexpr int sig_database_unknown_ok = 1 << 13;
inline constexpr int sig_use_default = 1 << 30;

inline constexpr int usage_sync = 1;
inline constexpr int usage_search = 1 << 1;
inline constexpr int usage_install = 1 << 2;
inline constexpr int usage_upgrade = 1 << 3;
inline constexpr int usage_all = (1 << 4) - 1;
} // namespace alpm_bits

namespace alpm_compat {

// Whether libalpm checks signatures (built with GPGME): what alpm_capabilities() says, known
// when building.
inline constexpr bool k_has_signatures = LARKSPUR_ALPM_HAS_SIGNATURES;

// What alpm_version() gives (checked when building).
inline constexpr const char* k_library_version = LARKSPUR_ALPM_VERSION;

// pacman.conf the way the pacman release that pairs with this libalpm reads it: libalpm 13 goes
// with pacman 6.0, 14 with 6.1, 15 with 7.0 and 16 with 7.1, or with pacman's development line
// after 7.1 (Arch's 7.1.0.rN snapshots) when the library is that line's: it still calls itself
// 16.0.1, but has dropped alpm_pkg_get_md5sum. A later libalpm gets that line's rules.
// A back end on libalpm 16 that fell back to pacman 6's Optional would accept unsigned
// databases and packages that the system's pacman refuses.
namespace conf {

inline constexpr int k_libalpm = LARKSPUR_ALPM_MAJOR;
// pacman's development line after 7.1.
inline constexpr bool k_after_7_1 = k_libalpm > 16 || !LARKSPUR_ALPM_HAS_PKG_MD5SUM;
// The pacman release whose rules these are; "7.1-next" for the development line after 7.1.
inline constexpr const char* k_rules_release = k_after_7_1       ? "7.1-next"
                                               : k_libalpm >= 16 ? "7.1"
                                               : k_libalpm == 15 ? "7.0"
                                               : k_libalpm == 14 ? "6.1"
                                                                 : "6.0";
// SigLevel of [options] before any line changes it: Optional for packages and databases up to
// pacman 7.0, Required from 7.1 on.
inline constexpr int k_default_sig_level =
    k_libalpm >= 16 ? alpm_bits::sig_package | alpm_bits::sig_database
                    : alpm_bits::sig_package | alpm_bits::sig_package_optional |
                          alpm_bits::sig_database | alpm_bits::sig_database_optional;
// pacman 7.1 resolves the directories RootDir, DBPath, GPGDir, CacheDir and HookDir name with
// realpath (absolute, no symbolic links, no trailing '/'), and one that cannot be resolved is an
// error; earlier releases keep the text as written. The development line after 7.1 keeps
// resolving RootDir, DBPath and GPGDir but takes CacheDir and HookDir as written again (a line
// of them may name several directories, and one that does not exist yet is no error). LogFile
// names a file and is never resolved.
inline constexpr bool k_resolves_paths = k_libalpm >= 16;
inline constexpr bool k_resolves_cache_and_hook_dirs = k_resolves_paths && !k_after_7_1;
// The directives each release knows; the others only get the "not recognized" warning.
inline constexpr bool k_knows_cache_server = k_libalpm >= 14;
inline constexpr bool k_knows_download_user = k_libalpm >= 15; // DownloadUser, DisableSandbox
inline constexpr bool k_knows_split_sandbox = k_libalpm >= 16; // DisableSandboxFilesystem/Syscalls

} // namespace conf

} // namespace alpm_compat

} // namespace larkspur
