// The readers of /proc texts behind reboot-needed's processes.

#include "domain/reboot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace larkspur {
namespace {

TEST(UnitOfCgroup, TheInnermostServiceOrScope)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"0::/system.slice/sshd.service\n", "sshd.service"},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "app-org.gnome.Terminal.slice/vte-spawn-1.scope\n",
         "vte-spawn-1.scope"},
        {"0::/init.scope\n", "init.scope"},
        {"0::/\n", std::nullopt},
        {"0::/system.slice\n", std::nullopt},
        {"12:cpu:/x\n1:name=systemd:/system.slice/cron.service\n", "cron.service"},
        {"1:name=systemd:/system.slice/old.service\n0::/system.slice/new.service\n", "new.service"},
        {"", std::nullopt},
    };
    for (const auto& [text, unit] : cases)
        EXPECT_EQ(unit_of_cgroup(text), unit) << text;
}

TEST(DeletedFilesOfMaps, PathsOnce)
{
    // libc.so.6 appears in two segments but is expected once. The memfd line is kept because the
    // parser asks only for a leading slash; dropping such names is left to the package lookup. "a
    // file" checks that a blank inside the path does not cut it short, and the last line has no
    // path.
    const std::string maps =
        "55d0c0a00000-55d0c0a28000 r--p 00000000 fd:01 1234   /usr/bin/sshd\n"
        "7f00a0000000-7f00a0028000 r--p 00000000 fd:01 5678   /usr/lib/libc.so.6 (deleted)\n"
        "7f00a0028000-7f00a01bd000 r-xp 00028000 fd:01 5678   /usr/lib/libc.so.6 (deleted)\n"
        "7f00a0200000-7f00a0201000 rw-s 00000000 00:01 99     /memfd:pulse (deleted)\n"
        "7f00a0300000-7f00a0301000 r--p 00000000 fd:01 777    /usr/share/a file (deleted)\n"
        "7ffd10000000-7ffd10021000 rw-p 00000000 00:00 0      [stack]\n"
        "7f00a0400000-7f00a0401000 rw-p 00000000 00:00 0 \n";
    EXPECT_EQ(
        deleted_files_of_maps(maps),
        (std::vector<std::string>{"/usr/lib/libc.so.6", "/memfd:pulse", "/usr/share/a file"}));
    EXPECT_TRUE(deleted_files_of_maps("").empty());
}

} // namespace
} // namespace larkspur
