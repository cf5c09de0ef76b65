// Installing the back end: what `cmake --install` lays out, the systemd units as systemd reads
// them, the default settings file, and the Arch package built with makepkg from this tree.

#include "config/settings_file.hpp"
#include "core/json_write.hpp"
#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::read_file;
using fixture::TempDir;

bool on_path(const std::string& program)
{
    return fixture::run_process({"sh", "-c", "command -v " + program}).exit_code == 0;
}

// Every file and symbolic link under `root`, relative to it.
std::set<std::string> files_under(const fs::path& root)
{
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory())
            files.insert(fs::relative(entry.path(), root).string());
    return files;
}

const std::set<std::string> k_installed_files = {
    "etc/larkspur-backend/settings.json",
    "usr/bin/larkspur-backend",
    "usr/lib/systemd/system/larkspur-scheduled-upgrade.service",
    "usr/lib/systemd/system/larkspur-scheduled-upgrade.timer",
    "usr/share/doc/larkspur-backend/README.md",
    "usr/share/doc/larkspur-backend/protocol.md",
    "usr/share/polkit-1/actions/org.larkspur.backend.policy",
};

fixture::RunResult install_into(const fs::path& destdir)
{
    return fixture::run_process({"cmake", "--install", LARKSPUR_BUILD_DIR, "--prefix", "/usr"},
                                {{"DESTDIR", destdir.string()}});
}

TEST(Packaging, InstallLaysOutTheFilesAndKeepsTheAdministratorsSettings)
{
    const TempDir destdir("larkspur-pkg");
    const auto installed = install_into(destdir.path());
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(files_under(destdir.path()), k_installed_files);
    EXPECT_NE(
        read_file(destdir.path() / "usr/lib/systemd/system/larkspur-scheduled-upgrade.service")
            .find("\nExecStart=/usr/bin/larkspur-backend scheduled-upgrade "),
        std::string::npos);
    EXPECT_EQ(read_file(destdir.path() / "etc/larkspur-backend/settings.json"),
              read_file(fs::path(LARKSPUR_SOURCE_DIR) / "dist/settings.json"));

    const fs::path settings = destdir.path() / "etc/larkspur-backend/settings.json";
    std::ofstream(settings) << "{\"ignored_packages\": [\"linux\"]}\n";
    const auto again = install_into(destdir.path());
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(read_file(settings), "{\"ignored_packages\": [\"linux\"]}\n");
    EXPECT_EQ(files_under(destdir.path()), k_installed_files);
}

// The shipped settings file spells out exactly the program's defaults, key for key.
TEST(Packaging, DefaultSettingsFileHoldsTheDefaults)
{
    const fs::path file = fs::path(LARKSPUR_SOURCE_DIR) / "dist/settings.json";
    const auto loaded = load_settings(file);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(json::to_json(*loaded), json::to_json(Settings{}));
    EXPECT_EQ(boost::json::parse(read_file(file)), boost::json::parse(json::to_json(Settings{})));
}

TEST(Packaging, SystemdAcceptsTheUnits)
{
    if (!on_path("systemd-analyze"))
        GTEST_SKIP() << "no systemd-analyze";
    const TempDir destdir("larkspur-pkg");
    ASSERT_EQ(install_into(destdir.path()).exit_code, 0);
    // systemd-analyze checks that the program exists: the installed units, with the program
    // of this build in place of /usr/bin's.
    const TempDir units("larkspur-pkg");
    for (const std::string name :
         {"larkspur-scheduled-upgrade.service", "larkspur-scheduled-upgrade.timer"}) {
        std::string text = read_file(destdir.path() / "usr/lib/systemd/system" / name);
        const std::string installed = "/usr/bin/larkspur-backend";
        if (const auto at = text.find(installed); at != std::string::npos)
            text.replace(at, installed.size(), LARKSPUR_BACKEND_PATH);
        std::ofstream(units.path() / name) << text;
    }
    const auto verified =
        fixture::run_process({"systemd-analyze", "verify",
                              (units.path() / "larkspur-scheduled-upgrade.service").string(),
                              (units.path() / "larkspur-scheduled-upgrade.timer").string()},
                             {{"SYSTEMD_LOG_LEVEL", "notice"}});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_EQ(verified.err, "");
    EXPECT_EQ(verified.out, "");
}

// makepkg refuses to run as root: root runs it as nobody, who then needs to read the tree.
std::vector<std::string> as_plain_user(std::vector<std::string> argv)
{
    if (::geteuid() == 0)
        argv.insert(argv.begin(),
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return argv;
}

TEST(Packaging, MakepkgBuildsTestsAndPackagesTheTree)
{
    if (!on_path("makepkg") || !on_path("fakeroot") || !on_path("bsdtar"))
        GTEST_SKIP() << "makepkg, fakeroot or bsdtar missing";
    if (::geteuid() == 0 &&
        fixture::run_process(as_plain_user({"test", "-r", LARKSPUR_SOURCE_DIR "/CMakeLists.txt"}))
                .exit_code != 0)
        GTEST_SKIP() << "nobody cannot read the source tree";
    const TempDir work("larkspur-pkg");
    fs::permissions(work.path(), fs::perms::all);
    // The package is built against the libalpm this build found.
    std::map<std::string, std::string> env = {
        {"PKG_CONFIG_PATH", LARKSPUR_PKG_CONFIG_PATH},
        {"HOME", work.path().string()},
        {"BUILDDIR", (work.path() / "build").string()},
        {"PKGDEST", (work.path() / "pkg").string()},
        {"SRCDEST", (work.path() / "src").string()},
        {"SRCPKGDEST", (work.path() / "srcpkg").string()},
        {"LOGDEST", (work.path() / "log").string()},
    };
    const std::string pkgbuild_dir = LARKSPUR_SOURCE_DIR "/dist/arch";

    const auto srcinfo = fixture::run_process(
        as_plain_user({"sh", "-c", "cd " + pkgbuild_dir + " && makepkg --printsrcinfo"}), env);
    ASSERT_EQ(srcinfo.exit_code, 0) << srcinfo.err;
    EXPECT_NE(srcinfo.out.find("\tpkgver = " LARKSPUR_VERSION "\n"), std::string::npos)
        << srcinfo.out;
    EXPECT_NE(srcinfo.out.find("\tbackup = etc/larkspur-backend/settings.json\n"),
              std::string::npos)
        << srcinfo.out;

    // --nodeps: the dependencies carry Arch's names, which the package database of a system
    // that is not Arch does not know.
    const auto built = fixture::run_process(
        as_plain_user({"sh", "-c", "cd " + pkgbuild_dir + " && makepkg --nodeps --noconfirm"}),
        env);
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
    std::vector<fs::path> packages;
    for (const auto& entry : fs::directory_iterator(work.path() / "pkg"))
        packages.push_back(entry.path());
    ASSERT_EQ(packages.size(), 1u);
    const auto listed = fixture::run_process({"bsdtar", "-tf", packages[0].string()});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    std::set<std::string> files;
    for (const auto& line : fixture::lines_of(listed.out))
        if (!line.ends_with("/") && !line.starts_with("."))
            files.insert(line);
    EXPECT_EQ(files, k_installed_files);
}

} // namespace
} // namespace larkspur
