#pragma once

// Everything that differs between the libalpm versions in use (13 to 16) is wrapped here, once.
// There is no version macro: cmake/AlpmCompat.cmake detects each difference by compiling
// against the installed header.

#include "alpm_features.h"

#include <alpm.h>

#include <string>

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

struct SandboxOptions {
    const char* download_user = nullptr; // only applied when running as root
    bool disable_sandbox = false;
    bool disable_sandbox_filesystem = false;
    bool disable_sandbox_syscalls = false;
};

// The download sandbox of libalpm 15 (one switch) and 16 (filesystem and system calls apart).
// Older libalpm has no sandbox; the options are then without effect.
inline int apply_sandbox(alpm_handle_t* handle, const SandboxOptions& options)
{
    int status = 0;
#if LARKSPUR_ALPM_HAS_SANDBOX_USER
    if (options.download_user != nullptr)
        status |= alpm_option_set_sandboxuser(handle, options.download_user);
#endif
#if LARKSPUR_ALPM_HAS_SPLIT_SANDBOX
    status |= alpm_option_set_disable_sandbox_filesystem(
        handle, options.disable_sandbox || options.disable_sandbox_filesystem);
    status |= alpm_option_set_disable_sandbox_syscalls(
        handle, options.disable_sandbox || options.disable_sandbox_syscalls);
#elif LARKSPUR_ALPM_HAS_DISABLE_SANDBOX
    status |= alpm_option_set_disable_sandbox(handle, options.disable_sandbox);
#endif
    (void)handle;
    (void)options;
    return status;
}

// Cache servers (libalpm 15) are tried first; older libalpm has none, so they are skipped.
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

inline constexpr bool k_has_cache_servers = LARKSPUR_ALPM_HAS_CACHE_SERVER;

// libalpm 15 and later download as DownloadUser when running as root.
inline constexpr bool k_has_sandbox_user = LARKSPUR_ALPM_HAS_SANDBOX_USER;

} // namespace larkspur::alpm_compat
