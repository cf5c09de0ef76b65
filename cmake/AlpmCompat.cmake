# libalpm has no version macro: the differences between libalpm 13 and 16 are detected here, by
# symbol and struct-member checks, and handed to the code as one generated header that only
# src/alpm/compat.hpp includes. pacman.conf rules follow the pacman release that pairs with the
# library, known from the library's version (libalpm.pc) and, where one version stands for two
# lines of pacman, from what the library offers; the symbol checks must agree with the version.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_INCLUDES ${ALPM_INCLUDE_DIRS})
set(CMAKE_REQUIRED_LIBRARIES ${ALPM_LINK_LIBRARIES})
set(CMAKE_REQUIRED_QUIET ON)

# libalpm 14: conflicts carry packages instead of name strings.
check_cxx_source_compiles("
#include <alpm.h>
int main() { alpm_conflict_t c{}; alpm_pkg_t *p = c.package1; return p != nullptr; }"
  LARKSPUR_ALPM_CONFLICT_HAS_PACKAGES)

# libalpm 14: the key-import question names the key by uid and fingerprint.
check_cxx_source_compiles("
#include <alpm.h>
int main() { alpm_question_import_key_t q{}; const char *u = q.uid; const char *f = q.fingerprint; return u == f; }"
  LARKSPUR_ALPM_IMPORT_KEY_HAS_UID)

# libalpm 14: a reason for packages whose reason the database does not record.
check_cxx_source_compiles("
#include <alpm.h>
int main() { return ALPM_PKG_REASON_UNKNOWN; }"
  LARKSPUR_ALPM_HAS_REASON_UNKNOWN)

# libalpm 15: downloads run as an unprivileged user inside a sandbox.
check_cxx_source_compiles("
#include <alpm.h>
int main() { return alpm_option_set_sandboxuser(nullptr, \"alpm\"); }"
  LARKSPUR_ALPM_HAS_SANDBOX_USER)
check_cxx_source_compiles("
#include <alpm.h>
int main() { return alpm_option_set_disable_sandbox(nullptr, 1); }"
  LARKSPUR_ALPM_HAS_DISABLE_SANDBOX)

# Their getters, for reading the set-up back.
check_cxx_source_compiles("
#include <alpm.h>
int main() { return alpm_option_get_sandboxuser(nullptr) != nullptr; }"
  LARKSPUR_ALPM_HAS_SANDBOX_USER_GETTER)
check_cxx_source_compiles("
#include <alpm.h>
int main() { return alpm_option_get_disable_sandbox(nullptr); }"
  LARKSPUR_ALPM_HAS_DISABLE_SANDBOX_GETTER)

# libalpm 16: the sandbox switch is split into filesystem and system-call parts.
check_cxx_source_compiles("
#include <alpm.h>
int main() { return alpm_option_set_disable_sandbox_filesystem(nullptr, 1)
                  + alpm_option_set_disable_sandbox_syscalls(nullptr, 1); }"
  LARKSPUR_ALPM_HAS_SPLIT_SANDBOX)

# libalpm 14: cache servers, tried before the other servers and never failed over to.
check_cxx_source_compiles("
#include <alpm.h>
int main() { return alpm_db_add_cache_server(nullptr, \"http://x/\"); }"
  LARKSPUR_ALPM_HAS_CACHE_SERVER)

# pacman's development line after 7.1 (still libalpm 16.0.1) no longer reads packages' MD5 sums
# from the databases and drops their getter and checker; the same line's pacman keeps CacheDir and
# HookDir as written.
check_cxx_source_compiles("
#include <alpm.h>
int main() { return alpm_pkg_get_md5sum(nullptr) != nullptr || alpm_pkg_checkmd5sum(nullptr); }"
  LARKSPUR_ALPM_HAS_PKG_MD5SUM)

# libalpm 16.0.1 declares a getter of the whole sandbox's state: 0 (on), 1 (a part off) or 2 (all
# off). Declared is not exported: only a call that links counts.
check_cxx_source_compiles("
#include <alpm.h>
int main() { return alpm_option_get_disable_sandbox(nullptr)
                  + alpm_option_get_disable_sandbox_filesystem(nullptr); }"
  LARKSPUR_ALPM_HAS_SANDBOX_STATE_GETTER)

# A check that every supported libalpm passes: if it fails, the checks above prove nothing.
check_cxx_source_compiles("
#include <alpm.h>
int main() { return alpm_option_set_parallel_downloads(nullptr, 1); }"
  LARKSPUR_ALPM_CHECKS_WORK)
if(NOT LARKSPUR_ALPM_CHECKS_WORK)
  message(FATAL_ERROR "cannot compile against libalpm: see CMakeFiles/CMakeError.log")
endif()

include(CheckCXXSourceRuns)
# The version alpm_version() gives, which the local query index records as its reader's: the
# front compares with it without loading libalpm. A libalpm that says otherwise than its
# libalpm.pc is not one this build can answer for.
check_cxx_source_runs("
#include <alpm.h>
#include <cstring>
int main() { return std::strcmp(alpm_version(), \"${ALPM_VERSION}\") == 0 ? 0 : 1; }"
  LARKSPUR_ALPM_VERSION_MATCHES)
if(NOT LARKSPUR_ALPM_VERSION_MATCHES)
  message(FATAL_ERROR "alpm_version() is not ${ALPM_VERSION}, the version of libalpm.pc")
endif()

# Whether libalpm was built with signature support (GPGME): a fact of the library, asked once
# here, so that reading pacman.conf needs no libalpm at run time.
check_cxx_source_runs("
#include <alpm.h>
int main() { return (alpm_capabilities() & ALPM_CAPABILITY_SIGNATURES) != 0 ? 0 : 1; }"
  LARKSPUR_ALPM_HAS_SIGNATURES)

cmake_pop_check_state()

# The development line after pacman 7.1 refuses hooks of the older trigger type File (the name
# of Path before pacman 5.2): a hook that libalpm cannot read fails every transaction. Only a
# commit parses hooks, so this is a run of libalpm, not of the header; Path must pass, or the
# check proves nothing.
foreach(type Path File)
  try_run(hook_type_runs hook_type_compiles ${CMAKE_CURRENT_BINARY_DIR}/hook-type-${type}
    ${CMAKE_CURRENT_LIST_DIR}/hook_type_check.cpp
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${ALPM_INCLUDE_DIRS}"
    COMPILE_DEFINITIONS "-DHOOK_TYPE=\"${type}\""
    LINK_LIBRARIES ${ALPM_LINK_LIBRARIES}
    CXX_STANDARD 20
    COMPILE_OUTPUT_VARIABLE hook_type_output)
  if(NOT hook_type_compiles)
    message(FATAL_ERROR "cannot build the hook type check: ${hook_type_output}")
  endif()
  if(hook_type_runs EQUAL 0)
    set(LARKSPUR_ALPM_READS_HOOK_TYPE_${type} 1)
  else()
    set(LARKSPUR_ALPM_READS_HOOK_TYPE_${type} 0)
  endif()
endforeach()
if(NOT LARKSPUR_ALPM_READS_HOOK_TYPE_Path)
  message(FATAL_ERROR "the hook type check fails for a hook every libalpm reads")
endif()
set(LARKSPUR_ALPM_READS_HOOK_TYPE_FILE ${LARKSPUR_ALPM_READS_HOOK_TYPE_File})
message(STATUS "LARKSPUR_ALPM_READS_HOOK_TYPE_FILE: ${LARKSPUR_ALPM_READS_HOOK_TYPE_FILE}")

foreach(feature LARKSPUR_ALPM_CONFLICT_HAS_PACKAGES LARKSPUR_ALPM_IMPORT_KEY_HAS_UID
    LARKSPUR_ALPM_HAS_REASON_UNKNOWN LARKSPUR_ALPM_HAS_SANDBOX_USER
    LARKSPUR_ALPM_HAS_DISABLE_SANDBOX LARKSPUR_ALPM_HAS_SPLIT_SANDBOX LARKSPUR_ALPM_HAS_CACHE_SERVER
    LARKSPUR_ALPM_HAS_SANDBOX_USER_GETTER LARKSPUR_ALPM_HAS_DISABLE_SANDBOX_GETTER
    LARKSPUR_ALPM_HAS_SIGNATURES LARKSPUR_ALPM_HAS_PKG_MD5SUM LARKSPUR_ALPM_HAS_SANDBOX_STATE_GETTER)
  if(${feature})
    set(${feature} 1)
  else()
    set(${feature} 0)
  endif()
  message(STATUS "${feature}: ${${feature}}")
endforeach()

# libalpm 13 pairs with pacman 6.0, 14 with 6.1, 15 with 7.0, 16 with 7.1.
string(REGEX MATCH "^[0-9]+" LARKSPUR_ALPM_MAJOR "${ALPM_VERSION}")
if(NOT LARKSPUR_ALPM_MAJOR OR LARKSPUR_ALPM_MAJOR LESS 13)
  message(FATAL_ERROR "libalpm ${ALPM_VERSION} is not supported: libalpm 13 or later is needed")
endif()
if(LARKSPUR_ALPM_MAJOR GREATER 16)
  message(WARNING "libalpm ${ALPM_VERSION} is newer than 16: pacman.conf is read as pacman's development line after 7.1 reads it")
endif()
if(NOT LARKSPUR_ALPM_HAS_PKG_MD5SUM AND LARKSPUR_ALPM_MAJOR LESS 16)
  message(FATAL_ERROR "libalpm ${ALPM_VERSION} without alpm_pkg_get_md5sum: only libalpm 16 after "
    "pacman 7.1 dropped it")
endif()
# A header of one libalpm beside the library of another (a prefix's libalpm.pc with the system's
# alpm.h first on the include path) would mix the rules of two releases.
foreach(check "LARKSPUR_ALPM_HAS_CACHE_SERVER;14" "LARKSPUR_ALPM_HAS_SANDBOX_USER;15"
    "LARKSPUR_ALPM_HAS_SPLIT_SANDBOX;16")
  list(GET check 0 feature)
  list(GET check 1 since)
  if(LARKSPUR_ALPM_MAJOR LESS since)
    set(expected 0)
  else()
    set(expected 1)
  endif()
  if(NOT ${feature} EQUAL expected)
    message(FATAL_ERROR "alpm.h (${ALPM_INCLUDE_DIRS}) does not match libalpm ${ALPM_VERSION}: "
      "${feature} is ${${feature}}")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/alpm_features.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/alpm_features.h @ONLY)

# A libalpm installed outside the system directories (a pacman built into a prefix of its own)
# comes with its own pacman, pacman-conf and repo-add, which the tests then use.
set(LARKSPUR_ALPM_PROGRAMS_DIR "")
if(ALPM_PREFIX AND NOT ALPM_PREFIX MATCHES "^/usr/?$" AND EXISTS "${ALPM_PREFIX}/bin/pacman-conf")
  set(LARKSPUR_ALPM_PROGRAMS_DIR "${ALPM_PREFIX}/bin")
endif()
message(STATUS "libalpm ${ALPM_VERSION} from ${ALPM_PREFIX}")
