#pragma once

// Everything that differs between the libalpm versions in use (13 to 16) is wrapped here, once.
// There is no version macro: cmake/AlpmCompat.cmake detects each difference by compiling
// against the installed header.

#include "records/build_facts.hpp"

#include <alpm.h>

#include <string>

namespace larkspur {

static_assert(alpm_bits::sig_package == ALPM_SIG_PACKAGE &&
              alpm_bits::sig_package_optional == ALPM_SIG_PACKAGE_OPTIONAL &&
              alpm_bits::sig_package_marginal_ok == ALPM_SIG_PACKAGE_MARGINAL_OK &&
              alpm_bits::sig_package_unknown_ok == ALPM_SIG_PACKAGE_UNKNOWN_OK &&
              alpm_bits::sig_database == ALPM_SIG_DATABASE &&
              alpm_bits::sig_database_optional == ALPM_SIG_DATABASE_OPTIONAL &&
              alpm_bits::sig_database_marginal_ok == ALPM_SIG_DATABASE_MARGINAL_OK &&
              alpm_bits::sig_database_unknown_ok == ALPM_SIG_DATABASE_UNKNOWN_OK &&
              alpm_bits::sig_use_default == ALPM_SIG_USE_DEFAULT);
static_assert(alpm_bits::usage_sync == ALPM_DB_USAGE_SYNC &&
              alpm_bits::usage_search == ALPM_DB_USAGE_SEARCH &&
              alpm_bits::usage_install == ALPM_DB_USAGE_INSTALL &&
              alpm_bits::usage_upgrade == ALPM_DB_USAGE_UPGRADE &&
              alpm_bits::usage_all == ALPM_DB_USAGE_ALL);

} // namespace larkspur

namespace larkspur::alpm_compat {

// Both names of a conflict: strings in libalpm 13, packages from 14 on.
inline std::string conflict_package1(const alpm_conflict_t* conflict)
{
#if LARKSPUR_ALPM_CONFLICT_HAS_PACKAGES
    return alpm_pkg_get_name(conflict->package1);
#else
    return conflict->package1;
#endif
}

inline std::string conflict_package2(const alpm_conflict_t* conflict)
{
#if LARKSPUR_ALPM_CONFLICT_HAS_PACKAGES
    return alpm_pkg_get_name(conflict->package2);
#else
    return conflict->package2;
#endif
}

struct ImportKey {
    std::string uid;
    std::string fingerprint;
};

// The key the key-import question asks about: a key record in libalpm 13, uid and fingerprint
// strings from 14 on.
inline ImportKey import_key_of(const alpm_question_import_key_t* question)
{
    ImportKey key;
#if LARKSPUR_ALPM_IMPORT_KEY_HAS_UID
    if (question->uid != nullptr)
        key.uid = question->uid;
    if (question->fingerprint != nullptr)
        key.fingerprint = question->fingerprint;
#else
    if (question->key != nullptr) {
        if (question->key->uid != nullptr)
            key.uid = question->key->uid;
        if (question->key->fingerprint != nullptr)
            key.fingerprint = question->key->fingerprint;
    }
#endif
    return key;
}

// Only ALPM_PKG_REASON_DEPEND is a dependency; libalpm 14's ALPM_PKG_REASON_UNKNOWN (a
// package file that records no reason) counts as explicit, as pacman treats it.
inline bool is_dependency(alpm_pkg_t* package)
{
    return alpm_pkg_get_reason(package) == ALPM_PKG_REASON_DEPEND;
}

// The download user of libalpm 15 and later; older libalpm has none and takes it as set.
// libalpm refuses a name that is no user of the system.
inline int set_download_user(alpm_handle_t* handle, const char* user)
{
#if LARKSPUR_ALPM_HAS_SANDBOX_USER
    return alpm_option_set_sandboxuser(handle, user);
#else
    (void)handle;
    (void)user;
    return 0;
#endif
}

inline constexpr bool k_can_read_download_user = LARKSPUR_ALPM_HAS_SANDBOX_USER_GETTER;

// The download user the handle has, or none (also where libalpm cannot tell:
// k_can_read_download_user).
inline const char* download_user(alpm_handle_t* handle)
{
#if LARKSPUR_ALPM_HAS_SANDBOX_USER_GETTER
    return alpm_option_get_sandboxuser(handle);
#else
    (void)handle;
    return nullptr;
#endif
}

struct SandboxSwitches {
    bool disable_sandbox = false;
    bool disable_sandbox_filesystem = false;
    bool disable_sandbox_syscalls = false;
};

// The sandbox switches of libalpm 15 (one) and 16 (filesystem and system calls apart; the one
// switch stands for both). Older libalpm has no sandbox; the switches are then without effect.
inline int set_sandbox_switches(alpm_handle_t* handle, const SandboxSwitches& switches)
{
    int status = 0;
#if LARKSPUR_ALPM_HAS_SPLIT_SANDBOX
    status |= alpm_option_set_disable_sandbox_filesystem(
        handle, switches.disable_sandbox || switches.disable_sandbox_filesystem);
    status |= alpm_option_set_disable_sandbox_syscalls(
        handle, switches.disable_sandbox || switches.disable_sandbox_syscalls);
#elif LARKSPUR_ALPM_HAS_DISABLE_SANDBOX
    status |= alpm_option_set_disable_sandbox(handle, switches.disable_sandbox);
#endif
    (void)handle;
    (void)switches;
    return status;
}

inline constexpr bool k_can_read_sandbox_switches =
    LARKSPUR_ALPM_HAS_SPLIT_SANDBOX || LARKSPUR_ALPM_HAS_DISABLE_SANDBOX_GETTER;

// The switches as the handle has them; all off where libalpm has no sandbox or cannot tell
// (k_can_read_sandbox_switches).
inline SandboxSwitches sandbox_switches(alpm_handle_t* handle)
{
    SandboxSwitches switches;
#if LARKSPUR_ALPM_HAS_SPLIT_SANDBOX
    switches.disable_sandbox_filesystem = alpm_option_get_disable_sandbox_filesystem(handle) == 1;
    switches.disable_sandbox_syscalls = alpm_option_get_disable_sandbox_syscalls(handle) == 1;
#if LARKSPUR_ALPM_HAS_SANDBOX_STATE_GETTER
    // From libalpm 16.0.1 on the whole sandbox's state: 0 on, 1 a part of it off, 2 all off.
    switches.disable_sandbox = alpm_option_get_disable_sandbox(handle) == 2;
#else
    switches.disable_sandbox =
        switches.disable_sandbox_filesystem && switches.disable_sandbox_syscalls;
#endif
#elif LARKSPUR_ALPM_HAS_DISABLE_SANDBOX_GETTER
    // libalpm 15: one switch, 0 or 1.
    switches.disable_sandbox = alpm_option_get_disable_sandbox(handle) == 1;
#endif
    (void)handle;
    return switches;
}

// Whether libalpm reads a package's MD5 sum from the databases (%MD5SUM%, and "md5" among a local
// package's validations): up to pacman 7.1; its development line reads only SHA-256 sums, and
// alpm_pkg_get_md5sum and alpm_pkg_checkmd5sum are gone. A sync package with only an MD5 sum is
// then validated by nothing.
inline constexpr bool k_reads_md5sum = LARKSPUR_ALPM_HAS_PKG_MD5SUM;

// Cache servers (libalpm 14) are tried first; older libalpm has none, so they are skipped.
inline int add_cache_server(alpm_db_t* db, const char* url)
{
#if LARKSPUR_ALPM_HAS_CACHE_SERVER
    return alpm_db_add_cache_server(db, url);
#else
    (void)db;
    (void)url;
    return 0;
#endif
}

// The cache servers of a database (borrowed); none where libalpm has none.
inline alpm_list_t* cache_servers(alpm_db_t* db)
{
#if LARKSPUR_ALPM_HAS_CACHE_SERVER
    return alpm_db_get_cache_servers(db);
#else
    (void)db;
    return nullptr;
#endif
}

inline constexpr bool k_has_cache_servers = LARKSPUR_ALPM_HAS_CACHE_SERVER;

// libalpm 15 and later download as DownloadUser when running as root.
inline constexpr bool k_has_sandbox_user = LARKSPUR_ALPM_HAS_SANDBOX_USER;

// Whether libalpm reads a hook trigger of `Type = File`, the older name of Path: the
// development line after libalpm 16.0 refuses it, and a hook it cannot read fails every
// transaction (found by committing a transaction with such a hook when building).
inline constexpr bool k_reads_hook_type_file = LARKSPUR_ALPM_READS_HOOK_TYPE_FILE;

// DownloadUser and the download sandbox (Landlock, seccomp) came together, in libalpm 15.
inline constexpr bool k_has_download_sandbox = LARKSPUR_ALPM_HAS_SANDBOX_USER;

} // namespace larkspur::alpm_compat
