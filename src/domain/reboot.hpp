#pragma once

// Whether the running system is behind what is (or is about to be) installed: the running
// kernel's modules, the C library and the init system, and the processes that still map files
// the packages have replaced.

#include "alpm/handle.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"

#include <string>
#include <vector>

namespace larkspur {

// The release of the running kernel (uname -r).
std::string running_release();

// One reason per cause why upgrading `updates` calls for a reboot: the package that owns the
// running kernel's module directory (usr/lib/modules/RELEASE under the root) is upgraded; an
// upgrade of glibc or systemd recommends one.
std::vector<std::string> reboot_reasons_for_updates(const AlpmHandle& handle,
                                                    const std::vector<UpdateInfo>& updates);

// What is installed now against the running system: the running kernel's module directory is
// gone, glibc or systemd was installed after the boot; and, for the root "/" only, each process
// that maps a deleted file the local database lists (processes that cannot be read are left
// out).
Result<RebootResponse> reboot_needed(const AlpmHandle& handle);

// The systemd unit of a /proc/PID/cgroup text: the innermost service or scope of its unified
// (or name=systemd) hierarchy, nothing outside one.
std::optional<std::string> unit_of_cgroup(std::string_view cgroup);

// The deleted files a /proc/PID/maps text maps, each once, in order of appearance.
std::vector<std::string> deleted_files_of_maps(std::string_view maps);

} // namespace larkspur
