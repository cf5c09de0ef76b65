// Installing the back end: what `cmake --install` lays out, the systemd units as systemd reads
// them, the default settings file, and the Arch package: its lists against what the program
// links, its .SRCINFO, its release archive, and the package makepkg builds from this tree.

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
#include <string_view>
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
    "usr/lib/larkspur-backend/larkspur-backend-fetch",
    "usr/lib/larkspur-backend/larkspur-backend-full",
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
// The installed front finds the installed full program from where it is itself, wherever the
// tree is put.
TEST(Packaging, TheInstalledFrontHandsOnToTheInstalledFullProgram)
{
    const TempDir destdir("larkspur-pkg");
    ASSERT_EQ(install_into(destdir.path()).exit_code, 0);
    // Installed, it loses the build tree's run path: a libalpm outside the system's library
    // directories (a pacman built into a prefix) is then not found.
    if (fixture::run_process(
            {(destdir.path() / "usr/lib/larkspur-backend/larkspur-backend-full").string(), "help"})
            .exit_code == 127)
        GTEST_SKIP() << "the installed full program cannot load libalpm outside the build tree";
    const auto help = fixture::run_process(
        {(destdir.path() / "usr/bin/larkspur-backend").string(), "help"},
        {{"LSAN_OPTIONS", "suppressions=" LARKSPUR_LSAN_SUPPRESSIONS ":print_suppressions=0"}});
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_EQ(help.out, fixture::run_process({LARKSPUR_FULL_BACKEND_PATH, "help"}).out);
    EXPECT_TRUE(help.out.starts_with("usage: larkspur-backend COMMAND")) << help.out;
}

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

// The source tree as makepkg's plain user can read it: this one, unless it lies where that user
// cannot enter (a clone inside a home directory of mode 0700); then a copy inside `work`, without
// the build directories and the git directory.
fs::path tree_for_plain_user(const TempDir& work)
{
    const fs::path source = LARKSPUR_SOURCE_DIR;
    if (::geteuid() != 0 ||
        fixture::run_process(as_plain_user({"test", "-r", (source / "CMakeLists.txt").string()}))
                .exit_code == 0)
        return source;
    const fs::path copy = work.path() / "tree";
    fs::create_directory(copy);
    for (const auto& entry : fs::directory_iterator(source)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("build") || name == ".git")
            continue;
        fs::copy(entry.path(), copy / name, fs::copy_options::recursive);
    }
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return copy;
}

TEST(Packaging, MakepkgBuildsTestsAndPackagesTheTree)
{
    if (!on_path("makepkg") || !on_path("fakeroot") || !on_path("bsdtar"))
        GTEST_SKIP() << "makepkg, fakeroot or bsdtar missing";
    // It builds the tree and runs the whole suite once more inside makepkg: CI does that in the
    // legs that set no LARKSPUR_SKIP_PACKAGE_BUILD, to stay within its time on two cores.
    if (const char* skip = std::getenv("LARKSPUR_SKIP_PACKAGE_BUILD"); skip != nullptr && *skip)
        GTEST_SKIP() << "the package is built in another leg (LARKSPUR_SKIP_PACKAGE_BUILD)";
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
        {"LARKSPUR_TREE", "1"},
    };
    const std::string pkgbuild_dir = (tree_for_plain_user(work) / "dist/arch").string();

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
    const TempDir destdir("larkspur-pkg");
    ASSERT_EQ(install_into(destdir.path()).exit_code, 0);
    EXPECT_EQ(files, files_under(destdir.path()));
}

const fs::path k_pkgbuild_dir = fs::path(LARKSPUR_SOURCE_DIR) / "dist/arch";

// The values of one of the PKGBUILD's variables, as bash sees them after sourcing it.
std::vector<std::string> pkgbuild_values_in(const std::string& variable)
{
    const auto printed = fixture::run_process(
        {"bash", "-c",
         "cd \"$1\" && source ./PKGBUILD && printf '%s\\n' \"${" + variable + "[@]}\"", "pkgbuild",
         k_pkgbuild_dir.string()});
    if (printed.exit_code != 0)
        ADD_FAILURE() << printed.err;
    return fixture::lines_of(printed.out);
}

TEST(Packaging, PkgbuildCarriesTheProjectVersionAndLicence)
{
    EXPECT_EQ(pkgbuild_values_in("pkgver"), std::vector<std::string>{LARKSPUR_VERSION});
    EXPECT_EQ(pkgbuild_values_in("license"), std::vector<std::string>{"GPL-2.0-or-later"});
    const std::string licence = read_file(fs::path(LARKSPUR_SOURCE_DIR) / "LICENSE");
    EXPECT_TRUE(licence.starts_with("                    GNU GENERAL PUBLIC LICENSE\n"
                                    "                       Version 2, June 1991\n"));
    const auto url = pkgbuild_values_in("url");
    ASSERT_EQ(url.size(), 1u);
    EXPECT_TRUE(url[0].starts_with("https://"));
}

// dist/arch/libraries.tsv: "library<TAB>package" a line, the library named before ".so".
std::map<std::string, std::string> library_packages()
{
    std::map<std::string, std::string> packages;
    for (const auto& line : fixture::lines_of(read_file(k_pkgbuild_dir / "libraries.tsv"))) {
        if (line.empty() || line.starts_with("#"))
            continue;
        const auto tab = line.find('\t');
        if (tab == std::string::npos) {
            ADD_FAILURE() << "libraries.tsv: no tab in '" << line << "'";
            continue;
        }
        packages[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return packages;
}

// The DT_NEEDED entries of `program`: "libcurl.so.4" and the like.
std::vector<std::string> needed_libraries(const std::string& program)
{
    const auto dynamic = fixture::run_process({"readelf", "-d", program});
    EXPECT_EQ(dynamic.exit_code, 0) << dynamic.err;
    std::vector<std::string> libraries;
    const std::string marker = "Shared library: [";
    for (const auto& line : fixture::lines_of(dynamic.out))
        if (line.find("(NEEDED)") != std::string::npos)
            if (const auto at = line.find(marker); at != std::string::npos) {
                const auto start = at + marker.size();
                libraries.push_back(line.substr(start, line.find(']', start) - start));
            }
    return libraries;
}

TEST(Packaging, DependsNameThePackageOfEveryLinkedLibrary)
{
    if (!on_path("readelf"))
        GTEST_SKIP() << "no readelf";
    auto libraries = needed_libraries(LARKSPUR_FULL_BACKEND_PATH);
    ASSERT_FALSE(libraries.empty());
    for (const char* program : {LARKSPUR_BACKEND_PATH, LARKSPUR_FETCH_HELPER_PATH}) {
        const auto more = needed_libraries(program);
        libraries.insert(libraries.end(), more.begin(), more.end());
    }
    const auto table = library_packages();
    const auto depends_list = pkgbuild_values_in("depends");
    const std::set<std::string> depends(depends_list.begin(), depends_list.end());
    for (const auto& library : libraries) {
        const std::string stem = library.substr(0, library.find(".so"));
        const auto row = table.find(stem);
        if (row == table.end()) {
            ADD_FAILURE() << library << ": not in dist/arch/libraries.tsv";
            continue;
        }
        EXPECT_TRUE(depends.contains(row->second))
            << library << " comes with '" << row->second << "', which depends does not name";
    }
}

// The front answers from the query index before the dynamic loader could have mapped libalpm
// and what libalpm links: it links none of them, nor the HTTP client its fetch helper has.
TEST(Packaging, TheFrontLinksNoLibalpmNorWhatOnlyTheFullProgramNeeds)
{
    if (!on_path("readelf"))
        GTEST_SKIP() << "no readelf";
    const auto libraries = needed_libraries(LARKSPUR_BACKEND_PATH);
    ASSERT_FALSE(libraries.empty());
    for (const auto& library : libraries)
        for (const std::string_view stem : {"libalpm.", "libcurl", "libarchive.", "libxml2.",
                                            "libisal.", "libgpgme", "libboost_filesystem"})
            EXPECT_FALSE(library.starts_with(stem)) << library;
    const auto full = needed_libraries(LARKSPUR_FULL_BACKEND_PATH);
    EXPECT_NE(std::ranges::find_if(
                  full, [](const std::string& library) { return library.starts_with("libalpm."); }),
              full.end());
    // The front's fetch helper links the HTTP client, and nothing of libalpm's.
    for (const auto& library : needed_libraries(LARKSPUR_FETCH_HELPER_PATH))
        for (const std::string_view stem : {"libalpm.", "libarchive.", "libxml2.", "libisal.",
                                            "libgpgme", "libboost_filesystem"})
            EXPECT_FALSE(library.starts_with(stem)) << library;
}

// makepkg refuses to run as root, and needs directories it may write for its own files.
std::map<std::string, std::string> makepkg_env(const fs::path& work)
{
    return {
        {"PKG_CONFIG_PATH", LARKSPUR_PKG_CONFIG_PATH}, {"HOME", work.string()},
        {"BUILDDIR", (work / "build").string()},       {"PKGDEST", (work / "pkg").string()},
        {"SRCDEST", (work / "src").string()},          {"SRCPKGDEST", (work / "srcpkg").string()},
        {"LOGDEST", (work / "log").string()},
    };
}

TEST(Packaging, SrcinfoIsWhatMakepkgPrints)
{
    if (!on_path("makepkg"))
        GTEST_SKIP() << "no makepkg";
    const TempDir work("larkspur-pkg");
    fs::permissions(work.path(), fs::perms::all);
    auto env = makepkg_env(work.path());
    // The release form, whatever the caller's environment asks for.
    env["LARKSPUR_TREE"] = "";
    const auto printed = fixture::run_process(
        as_plain_user({"sh", "-c", "cd \"$1\" && makepkg --printsrcinfo", "makepkg",
                       (tree_for_plain_user(work) / "dist/arch").string()}),
        env);
    ASSERT_EQ(printed.exit_code, 0) << printed.err;
    EXPECT_EQ(read_file(k_pkgbuild_dir / ".SRCINFO"), printed.out)
        << "regenerate it: cd dist/arch && makepkg --printsrcinfo > .SRCINFO";
}

bool in_git_checkout()
{
    return on_path("git") &&
           fixture::run_process({"git", "-C", LARKSPUR_SOURCE_DIR, "rev-parse", "HEAD"})
                   .exit_code == 0;
}

// The archive release-archive makes of this checkout is the one the PKGBUILD unpacks and builds
// from: makepkg finds it beside the PKGBUILD's name and extracts the tree where build() looks.
TEST(Packaging, ReleaseArchiveUnpacksWhereThePkgbuildBuilds)
{
    if (!in_git_checkout())
        GTEST_SKIP() << "not a git checkout";
    if (!on_path("makepkg") || !on_path("bsdtar"))
        GTEST_SKIP() << "makepkg or bsdtar missing";
    const TempDir work("larkspur-pkg");
    fs::permissions(work.path(), fs::perms::all);
    const fs::path pkgbuild_dir = tree_for_plain_user(work) / "dist/arch";
    for (const std::string dir : {"build", "pkg", "src", "srcpkg", "log"}) {
        fs::create_directory(work.path() / dir);
        fs::permissions(work.path() / dir, fs::perms::all);
    }
    const auto made = fixture::run_process(
        {(k_pkgbuild_dir / "release-archive").string(), "HEAD", (work.path() / "src").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string archive = "larkspur-backend-" LARKSPUR_VERSION ".tar.gz";
    ASSERT_TRUE(fs::exists(work.path() / "src" / archive));
    const auto source = pkgbuild_values_in("source");
    ASSERT_EQ(source.size(), 1u);
    EXPECT_TRUE(source[0].starts_with(archive + "::")) << source[0];

    // Another archive's sum until the tag is made: the sum is not what this checks.
    auto env = makepkg_env(work.path());
    env["LARKSPUR_TREE"] = "";
    const auto extracted = fixture::run_process(
        as_plain_user({"sh", "-c", "cd \"$1\" && makepkg --nobuild --skipchecksums --nodeps",
                       "makepkg", pkgbuild_dir.string()}),
        env);
    ASSERT_EQ(extracted.exit_code, 0) << extracted.out << extracted.err;
    EXPECT_TRUE(
        fs::exists(work.path() / "build/larkspur-backend/src/larkspur-backend-" LARKSPUR_VERSION
                                 "/CMakeLists.txt"));
}

// Once the release is tagged, the PKGBUILD's sum is that of the tag's archive.
TEST(Packaging, Sha256sumsAreThoseOfTheTaggedRelease)
{
    if (!in_git_checkout())
        GTEST_SKIP() << "not a git checkout";
    const std::string tag = "v" LARKSPUR_VERSION;
    if (fixture::run_process({"git", "-C", LARKSPUR_SOURCE_DIR, "rev-parse", "--verify", "--quiet",
                              tag + "^{commit}"})
            .exit_code != 0)
        GTEST_SKIP() << "no tag " << tag
                     << " yet: dist/arch/release-archive --update fills the sum";
    const TempDir work("larkspur-pkg");
    const auto made = fixture::run_process(
        {(k_pkgbuild_dir / "release-archive").string(), tag, work.path().string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(pkgbuild_values_in("sha256sums"), fixture::lines_of(made.out));
}

} // namespace
} // namespace larkspur
