// The fixture is only worth something if pacman itself reads what it writes: every check here
// asks pacman, pacman-conf or repo-add.

#include "alpm/compat.hpp"
#include "files.hpp"
#include "fixture.hpp"

#include <boost/json.hpp>
#include <ctime>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace larkspur::fixture;
namespace fs = std::filesystem;

// Fixed and different times: the expected dates can be computed, and a mix-up of build and install
// date shows.
constexpr std::int64_t k_build_date = 1690000000;
constexpr std::int64_t k_install_date = 1700000000;
// Sizes are whole multiples of this, so pacman's two-decimal output is exact: 3 * k_mib prints as
// "3.00 MiB".
constexpr std::int64_t k_mib = 1024 * 1024;

// Sets only what a test has to choose; the other fields keep the defaults of PackageSpec. That is
// why a package made here has no description and pacman shows "None" for it.
PackageSpec package(std::string name, std::string version, Reason reason = Reason::explicitly)
{
    PackageSpec pkg;
    pkg.name = std::move(name);
    pkg.version = std::move(version);
    pkg.reason = reason;
    return pkg;
}

// The state decides what becomes of the database file. A corrupt or never downloaded repository is
// still listed in pacman.conf, so pacman reports on it in each run that needs the sync databases.
RepoSpec repo(std::string name, std::vector<PackageSpec> packages,
              SyncDbState state = SyncDbState::present)
{
    RepoSpec result;
    result.name = std::move(name);
    result.packages = std::move(packages);
    result.state = state;
    return result;
}

// A package with nearly every field set. The info tests repeat these values as pacman prints them,
// so a change here has to be followed in their case lists.
PackageSpec full_package(std::string name, std::string version)
{
    PackageSpec pkg = package(std::move(name), std::move(version));
    pkg.description = "An editor for " + pkg.name + " files";
    pkg.url = "https://example.org/" + pkg.name;
    pkg.packager = "Jane Doe <jane@example.org>";
    pkg.architecture = "x86_64";
    pkg.licenses = {"GPL-3.0-or-later", "MIT"};
    pkg.groups = {"editors"};
    // Besides filling the field, this keeps glibc and zlib, both installed as dependencies, off
    // the orphan list. The installed zlib 1:1.3-2 meets >=1.2.13.
    pkg.depends = {"glibc", "zlib>=1.2.13"};
    // build_system installs python but has aspell only in a repository, so pacman marks just the
    // first of the two with [installed].
    pkg.optdepends = {"python: for the plugin scripts", "aspell: spell checking"};
    pkg.installed_size = 3 * k_mib;
    pkg.download_size = 5 * k_mib;
    pkg.build_date = k_build_date;
    pkg.install_date = k_install_date;
    pkg.validation = {"sha256", "pgp"};
    // Directories end in '/' and come before what they contain; make_package creates and archives
    // the entries in this order.
    pkg.files = {"usr/", "usr/bin/", "usr/bin/" + pkg.name};
    return pkg;
}

// Formats the time in the locale and time zone of the test process. The result equals pacman's
// text only while pacman runs with the same ones.
std::string pacman_date(std::int64_t seconds)
{
    const std::time_t time = static_cast<std::time_t>(seconds);
    char text[64];
    std::strftime(text, sizeof text, "%c", std::localtime(&time));
    return text;
}

// The "Label : value" lines of one package in pacman -Qi / -Si output; indented continuation
// lines (one optional dependency each) are joined with '\n'.
std::map<std::string, std::string> parse_info(const std::string& text)
{
    std::map<std::string, std::string> fields;
    std::string last;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // A blank line ends a package, so only the first package of the output is read. This test
        // also has to come before line.front(), which needs a line that is not empty.
        if (line.empty()) {
            break;
        }
        // The indent is dropped and the text added to the field read last, so two optional
        // dependencies become one value with a '\n' between them.
        if (line.front() == ' ' && !last.empty()) {
            fields[last] += "\n" + line.substr(line.find_first_not_of(' '));
            continue;
        }
        const auto colon = line.find(" : ");
        if (colon == std::string::npos) {
            continue;
        }
        // The label is padded with spaces up to the colon. In "URL   : x" the separator is found
        // at 5, the last character before it that is no space is at 2, so the label is the first 3
        // characters and the value starts at 5 + 3.
        last = line.substr(0, line.find_last_not_of(' ', colon) + 1);
        fields[last] = line.substr(colon + 3);
    }
    return fields;
}

// One expected line of output. The label is a field name of pacman -Qi or -Si, or a key asked of
// pacman-conf; a value of several lines is written with '\n'.
struct FieldCase {
    std::string label;
    std::string expected;
};

// Googletest makes a new object for each test, so each one gets its own system, built by the
// initializer of m_system. The packages are chosen for their roles: editor has an update, leftover
// is an orphan, local-tool is in no repository, python is wanted only optionally. The broken and
// unsynced repositories exercise pacman's two database errors.
class FixtureWithRepos : public ::testing::Test {
protected:
    static System build_system()
    {
        PackageSpec editor = full_package("editor", "1.0-1");
        // A copy, so that the installed and the repository editor differ only in version and MD5
        // sum, and the local and sync tests can expect the same text for the shared fields.
        PackageSpec newer_editor = editor;
        newer_editor.version = "1.1-1";
        newer_editor.md5sum = "0123456789abcdef0123456789abcdef";

        // The same version as the installed python, so it is no update, but with a description the
        // installed one lacks. That difference shows which database an answer came from.
        PackageSpec python = package("python", "3.11.5-1");
        python.description = "The Python programming language";

        return SystemBuilder()
            .installed(editor)
            .installed(package("glibc", "2.38-1", Reason::dependency))
            .installed(package("zlib", "1:1.3-2", Reason::dependency))
            .installed(package("python", "3.11.5-1", Reason::dependency))
            .installed(package("leftover", "0.3-2", Reason::dependency))
            .installed(package("local-tool", "2.0-1"))
            .repo(repo("core", {package("glibc", "2.38-1"), package("zlib", "1:1.3-2")}))
            .repo(repo("extra", {newer_editor, python, package("aspell", "0.60.8-5")}))
            .repo(repo("broken", {}, SyncDbState::corrupt))
            .repo(repo("unsynced", {}, SyncDbState::never_downloaded))
            .setting("ignored_packages", R"(["linux", "mesa"])")
            .build();
    }

    System m_system = build_system();
};

TEST_F(FixtureWithRepos, QueryListsExactlyTheInstalledPackages)
{
    const RunResult result = run_pacman(m_system, {"-Q"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Sorted by name, not in the order of the installed() calls. Comparing the whole text also
    // catches an entry too many.
    EXPECT_EQ(result.out, "editor 1.0-1\n"
                          "glibc 2.38-1\n"
                          "leftover 0.3-2\n"
                          "local-tool 2.0-1\n"
                          "python 3.11.5-1\n"
                          "zlib 1:1.3-2\n");
}

TEST_F(FixtureWithRepos, QueryInfoShowsTheLocalFields)
{
    const RunResult result = run_pacman(m_system, {"-Qi", "editor"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto fields = parse_info(result.out);
    const std::vector<FieldCase> cases = {
        {"Version", "1.0-1"},
        {"Description", "An editor for editor files"},
        {"Architecture", "x86_64"},
        {"URL", "https://example.org/editor"},
        {"Licenses", "GPL-3.0-or-later  MIT"},
        {"Groups", "editors"},
        {"Depends On", "glibc  zlib>=1.2.13"},
        {"Optional Deps", "python: for the plugin scripts [installed]\naspell: spell checking"},
        {"Installed Size", "3.00 MiB"},
        {"Packager", "Jane Doe <jane@example.org>"},
        {"Build Date", pacman_date(k_build_date)},
        {"Install Date", pacman_date(k_install_date)},
        {"Install Reason", "Explicitly installed"},
        {"Validated By", "SHA-256 Sum  Signature"},
    };
    for (const auto& [label, expected] : cases) {
        // Stops before at() would throw on a missing label, and prints the full output to show
        // what pacman gave instead.
        ASSERT_TRUE(fields.contains(label)) << label << " missing in\n" << result.out;
        EXPECT_EQ(fields.at(label), expected) << label;
    }

    // python covers the other install reason. "Optional For" is worked out by pacman from editor's
    // optional dependencies, and the description has to be "None" although the repository's python
    // has one.
    const auto dependency = parse_info(run_pacman(m_system, {"-Qi", "python"}).out);
    EXPECT_EQ(dependency.at("Install Reason"), "Installed as a dependency for another package");
    EXPECT_EQ(dependency.at("Optional For"), "editor");
    EXPECT_EQ(dependency.at("Description"), "None");
}

TEST_F(FixtureWithRepos, SyncInfoShowsThePackageFromItsRepository)
{
    const RunResult result = run_pacman(m_system, {"-Si", "editor"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto fields = parse_info(result.out);
    // Version is the repository's 1.1-1 here, not the installed 1.0-1. Repository and Download
    // Size are fields that only a sync database can supply.
    const std::vector<FieldCase> cases = {
        {"Repository", "extra"},
        {"Version", "1.1-1"},
        {"Description", "An editor for editor files"},
        {"Depends On", "glibc  zlib>=1.2.13"},
        {"Download Size", "5.00 MiB"},
        {"Installed Size", "3.00 MiB"},
        {"Build Date", pacman_date(k_build_date)},
        // The libalpm after 7.1 no longer reads the MD5 sum of a database's package.
        {"Validated By", larkspur::alpm_compat::k_reads_md5sum ? "MD5 Sum" : "None"},
    };
    for (const auto& [label, expected] : cases) {
        ASSERT_TRUE(fields.contains(label)) << label << " missing in\n" << result.out;
        EXPECT_EQ(fields.at(label), expected) << label;
    }
    EXPECT_EQ(parse_info(run_pacman(m_system, {"-Si", "zlib"}).out).at("Repository"), "core");
}

TEST_F(FixtureWithRepos, SearchFindsByNameAndDescription)
{
    struct SearchCase {
        std::string query;
        std::string expected;
    };
    // "zlib" matches a name and "programming" only a description. An empty description still gives
    // its line of four spaces. The mark is [installed] for equal versions and names the installed
    // version when it differs.
    const std::vector<SearchCase> cases = {
        {"zlib", "core/zlib 1:1.3-2 [installed]\n    \n"},
        {"programming", "extra/python 3.11.5-1 [installed]\n    The Python programming language\n"},
        {"edit",
         "extra/editor 1.1-1 (editors) [installed: 1.0-1]\n    An editor for editor files\n"},
    };
    for (const auto& [query, expected] : cases) {
        const RunResult result = run_pacman(m_system, {"-Ss", query});
        // Only standard output is compared: the broken and unsynced repositories make pacman write
        // errors to standard error during a search.
        EXPECT_EQ(result.out, expected) << query;
    }
}

TEST_F(FixtureWithRepos, CorruptDatabaseMakesPacmanComplain)
{
    const RunResult result = run_pacman(m_system, {"-Ss", "zlib"});
    // The file is there but unreadable as a database, and pacman names its path. The absent
    // database of the next test gives a different message.
    EXPECT_NE(result.err.find("could not open file " + m_system.sync_db_file("broken").string()),
              std::string::npos)
        << result.err;
}

TEST_F(FixtureWithRepos, NeverDownloadedDatabaseIsAbsent)
{
    EXPECT_FALSE(fs::exists(m_system.sync_db_file("unsynced")));
    const RunResult result = run_pacman(m_system, {"-Ss", "zlib"});
    EXPECT_NE(result.err.find("database file for 'unsynced' does not exist"), std::string::npos)
        << result.err;
}

TEST_F(FixtureWithRepos, OrphansAndUpdatesAreWhatPacmanFinds)
{
    // python is only an optional dependency of editor, which keeps it off the orphan list.
    EXPECT_EQ(run_pacman(m_system, {"-Qdtq"}).out, "leftover\n");
    // Only editor is older than its repository version, 1.0-1 against 1.1-1; glibc, zlib and
    // python are equal.
    EXPECT_EQ(run_pacman(m_system, {"-Qu"}).out, "editor 1.0-1 -> 1.1-1\n");
    // Foreign packages, which no repository database holds, whatever their install reason.
    EXPECT_EQ(run_pacman(m_system, {"-Qmq"}).out, "leftover\nlocal-tool\n");
}

TEST_F(FixtureWithRepos, PacmanConfKeepsEverythingInsideTheRoot)
{
    const std::string root = m_system.root().string();
    // pacman 7.1 resolves the directories: no trailing '/', no symbolic link. Its development
    // line takes CacheDir and HookDir as written again.
    const auto directory = [](const fs::path& path, bool resolved) {
        // canonical needs an existing path; it resolves symbolic links and gives no trailing '/'.
        // The other branch expects the path as written into pacman.conf, with the '/' at its end.
        return resolved ? fs::canonical(path).string() : path.string() + "/";
    };
    namespace conf_rules = larkspur::alpm_compat::conf;
    const bool resolved = conf_rules::k_resolves_paths;
    const bool lists_resolved = conf_rules::k_resolves_cache_and_hook_dirs;
    // pacman-conf prints one value per line, so the two parts of SigLevel are joined with '\n'.
    // LogFile is a file and takes no part in the directory rule.
    const std::vector<FieldCase> cases = {
        {"RootDir", directory(root, resolved)},
        {"DBPath", directory(root + "/var/lib/pacman", resolved)},
        {"CacheDir", directory(root + "/var/cache/pacman/pkg", lists_resolved)},
        {"LogFile", root + "/var/log/pacman.log"},
        {"GPGDir", directory(root + "/etc/pacman.d/gnupg", resolved)},
        {"HookDir", directory(root + "/etc/pacman.d/hooks", lists_resolved)},
        {"SigLevel", "PackageNever\nDatabaseNever"},
    };
    for (const auto& [key, expected] : cases) {
        const RunResult result =
            run_process({"pacman-conf", "--config", m_system.pacman_conf().string(), key});
        EXPECT_EQ(result.out, expected + "\n") << key << ": " << result.err;
        // The keys ending in Dir hold a single path, so the expected text can be used as one.
        if (key.ends_with("Dir")) {
            EXPECT_TRUE(fs::is_directory(expected)) << expected;
        }
    }
    const RunResult repos =
        run_process({"pacman-conf", "--config", m_system.pacman_conf().string(), "--repo-list"});
    // The order of the repo() calls, which is also pacman's order of preference. pacman-conf reads
    // only the configuration, so the repositories without a usable database appear as well.
    EXPECT_EQ(repos.out, "core\nextra\nbroken\nunsynced\n");
}

TEST_F(FixtureWithRepos, SettingsFileNamesPacmanConfAndTheExtraSettings)
{
    const boost::json::value settings = boost::json::parse(read_file(m_system.settings_file()));
    EXPECT_EQ(settings.at("pacman_conf").as_string(), m_system.pacman_conf().string());
    // The setting was given with a space after the comma and is expected without it: values are
    // compared, not text. It also shows that setting() takes JSON, since a quoted string would not
    // come back as an array.
    EXPECT_EQ(boost::json::serialize(settings.at("ignored_packages")), R"(["linux","mesa"])");
}

TEST(FixtureSystem, RemovesItsRootUnlessKept)
{
    // The paths live outside the block because the systems, and with them their roots, end at its
    // closing brace.
    fs::path dropped;
    fs::path kept;
    {
        System first = SystemBuilder().build();
        System second = SystemBuilder().build();
        dropped = first.root();
        kept = second.root();
        second.keep();
        // Ownership of the root goes to moved. The check below shows that moving deletes nothing;
        // removal is left to the end of the block, where the emptied first is destroyed as well.
        System moved = std::move(first);
        EXPECT_TRUE(fs::exists(dropped / "etc/pacman.conf"));
    }
    EXPECT_FALSE(fs::exists(dropped));
    EXPECT_TRUE(fs::exists(kept / "etc/pacman.conf"));
    // A kept root belongs to the caller, so the test removes it itself.
    fs::remove_all(kept);
}

TEST(FixtureSystem, RefusesEntriesPacmanWouldMisread)
{
    // The builder is stored unbuilt. Bad entries have to be accepted by installed() and repo() and
    // refused only by build(), since an exception in push_back would lie outside EXPECT_THROW.
    struct BadCase {
        std::string what;
        SystemBuilder builder;
    };
    std::vector<BadCase> cases;
    cases.push_back({"version without pkgrel", SystemBuilder().installed(package("a", "1.0"))});
    // libalpm splits a local entry's directory name at its last two dashes: "a-1-0-1" would be
    // read as package "a-1" in version "0-1".
    cases.push_back({"dash in pkgver", SystemBuilder().installed(package("a", "1-0-1"))});
    cases.push_back({"slash in name", SystemBuilder().installed(package("a/b", "1-1"))});
    cases.push_back(
        {"name twice in a repository",
         SystemBuilder().repo(repo("extra", {package("a", "1-1"), package("a", "2-1")}))});
    // The versions differ, and so would the directories a-1-1 and a-1-2; the duplicate can only be
    // found by name.
    cases.push_back(
        {"name twice installed",
         SystemBuilder().installed(package("a", "1-1")).installed(package("a", "1-2"))});
    for (const auto& [what, builder] : cases) {
        EXPECT_THROW(builder.build(), std::runtime_error) << what;
    }
}

TEST(FixtureSystem, BuildsOnlyIntoAnEmptyGivenRoot)
{
    // Serves only as a temporary directory. Declared first, it is destroyed last and takes the
    // target and the stale file along.
    const System scratch = SystemBuilder().build();
    const fs::path target = scratch.root() / "given";
    {
        // The target does not exist yet, so build() has to create it. The inner block ends this
        // system before the same path is used again.
        const System built = SystemBuilder().build(target);
        EXPECT_EQ(built.root(), fs::canonical(target));
        EXPECT_TRUE(fs::exists(built.pacman_conf()));
    }
    fs::create_directories(target);
    write_file(target / "stale", "left over");
    EXPECT_THROW(SystemBuilder().build(target), std::runtime_error);
}

TEST(FixtureSystem, ClearsOnlyAPreviousSystem)
{
    const System scratch = SystemBuilder().build();
    const fs::path previous = scratch.root() / "previous";
    const fs::path foreign = scratch.root() / "foreign";
    // The system is a temporary that is destroyed at the end of this statement; without keep()
    // there would be no previous system left to clear.
    SystemBuilder().installed(package("a", "1-1")).build(previous).keep();
    fs::create_directories(foreign);
    write_file(foreign / "notes.txt", "mine");

    // The result tells whether the path is free to build into: true for a missing path, true for
    // an old system, which is emptied while its directory stays, and false for foreign files,
    // which are left alone.
    EXPECT_TRUE(clear_previous_system(scratch.root() / "missing"));
    EXPECT_TRUE(clear_previous_system(previous));
    EXPECT_TRUE(fs::is_empty(previous));
    EXPECT_FALSE(clear_previous_system(foreign));
    EXPECT_TRUE(fs::exists(foreign / "notes.txt"));
}

// What makepkg puts into .PKGINFO for the fields the databases carry.
std::string pkginfo(const PackageSpec& pkg)
{
    std::string out;
    const auto line = [&out](std::string_view key, const std::string& value) {
        // An empty value writes no line, so unset optional fields, passed as "", leave no trace.
        // Numbers go through to_string, which gives at least "0", so their lines are written even
        // for zero.
        if (!value.empty()) {
            out.append(key).append(" = ").append(value).append("\n");
        }
    };
    const auto lines = [&line](std::string_view key, const std::vector<std::string>& values) {
        for (const auto& value : values) {
            line(key, value);
        }
    };
    line("pkgname", pkg.name);
    line("pkgbase", pkg.base.value_or(""));
    line("pkgver", pkg.version);
    line("pkgdesc", pkg.description.value_or(""));
    line("url", pkg.url.value_or(""));
    line("builddate", std::to_string(pkg.build_date));
    line("packager", pkg.packager.value_or(""));
    line("size", std::to_string(pkg.installed_size));
    line("arch", pkg.architecture.value_or("any"));
    lines("license", pkg.licenses);
    lines("group", pkg.groups);
    lines("replaces", pkg.replaces);
    lines("depend", pkg.depends);
    lines("optdepend", pkg.optdepends);
    lines("conflict", pkg.conflicts);
    lines("provides", pkg.provides);
    lines("makedepend", pkg.makedepends);
    lines("checkdepend", pkg.checkdepends);
    return out;
}

// A package archive for `pkg` holding its .PKGINFO and its files (empty).
fs::path make_package(const fs::path& work, const PackageSpec& pkg)
{
    const fs::path tree = work / ("tree-" + pkg.name);
    fs::create_directories(tree);
    write_file(tree / ".PKGINFO", pkginfo(pkg));
    // The files are listed one by one below, so --no-recursion keeps a directory such as usr/ from
    // bringing its contents in a second time. -C makes the names relative to the tree.
    std::vector<std::string> argv{"bsdtar",
                                  "-C",
                                  tree.string(),
                                  "-czf",
                                  (work / (pkg.name + ".pkg.tar.gz")).string(),
                                  "--no-recursion",
                                  ".PKGINFO"};
    for (const auto& file : pkg.files) {
        if (file.ends_with('/')) {
            fs::create_directories(tree / file);
        } else {
            write_file(tree / file, "");
        }
        argv.push_back(file);
    }
    const RunResult packed = run_process(argv);
    if (packed.exit_code != 0) {
        // An exception, because the ASSERT macros of googletest work only in functions that return
        // void.
        throw std::runtime_error("bsdtar: " + packed.err);
    }
    return work / (pkg.name + ".pkg.tar.gz");
}

// The value of a one-line "%KEY%" block of a desc file.
std::string desc_value(const std::string& desc, const std::string& key)
{
    // The percent signs are part of the search, so looking for SIZE would not stop at %CSIZE%.
    const auto at = desc.find("%" + key + "%\n");
    if (at == std::string::npos) {
        return {};
    }
    // Skips the key, its two percent signs and the newline: 5 + 3 = 8 characters for "%CSIZE%\n".
    // The value runs up to the next newline.
    const auto begin = at + key.size() + 3;
    return desc.substr(begin, desc.find('\n', begin) - begin);
}

// Three packages for comparing the fixture's writers with the real tools: one with nearly every
// field, one installed as a dependency, and one with almost nothing set, which shows how absent
// fields are written.
std::vector<PackageSpec> oracle_cases()
{
    // The epoch "2:" is part of the version and therefore also of the entry's directory name,
    // editor-2:1.4.2-3.
    PackageSpec full = full_package("editor", "2:1.4.2-3");
    full.base = "editor-suite";
    full.replaces = {"old-editor"};
    full.conflicts = {"other-editor<2"};
    full.provides = {"text-editor=1.4.2", "libeditor.so=1-64"};
    full.makedepends = {"cmake", "ninja"};
    full.checkdepends = {"gtest"};

    PackageSpec dependency = package("libtiny", "0.1-1", Reason::dependency);
    dependency.architecture = "any";
    dependency.build_date = k_build_date;
    dependency.installed_size = 512;

    PackageSpec bare = package("bare", "1-1");
    bare.architecture = "x86_64";
    bare.build_date = k_build_date;

    // makepkg always records these two, so both writers always see them.
    std::vector<PackageSpec> cases{full, dependency, bare};
    for (auto& pkg : cases) {
        pkg.base = pkg.base.value_or(pkg.name);
        pkg.packager = pkg.packager.value_or("Unknown Packager");
    }
    return cases;
}

TEST(FixtureOracle, LocalEntryIsWhatPacmanWrites)
{
    // A copy, since the loop writes values taken from pacman's own entry into it.
    for (PackageSpec pkg : oracle_cases()) {
        const System oracle = SystemBuilder().build();
        const fs::path archive = make_package(oracle.root(), pkg);
        // --dbonly records the package without unpacking its files, and -dd skips the dependency
        // checks, which editor's glibc and zlib would fail in this empty system.
        std::vector<std::string> install{"-U", "--dbonly", "--noconfirm", "-dd", archive.string()};
        if (pkg.reason == Reason::dependency) {
            install.push_back("--asdeps");
        }
        const RunResult installed = run_pacman(oracle, install);
        ASSERT_EQ(installed.exit_code, 0) << pkg.name << ": " << installed.err;
        const fs::path theirs = oracle.local_db() / (pkg.name + "-" + pkg.version);
        const std::string their_desc = read_file(theirs / "desc");

        // pacman stamps the time of the install and validates nothing under SigLevel Never.
        pkg.install_date = std::stoll(desc_value(their_desc, "INSTALLDATE"));
        pkg.validation = {"none"};
        // Built only now, after the values from pacman's entry are in place; the files are then
        // compared byte for byte.
        const System ours_system = SystemBuilder().installed(pkg).build();
        const fs::path ours = ours_system.local_db() / (pkg.name + "-" + pkg.version);
        EXPECT_EQ(read_file(ours / "desc"), their_desc) << pkg.name;
        EXPECT_EQ(read_file(ours / "files"), read_file(theirs / "files")) << pkg.name;
        EXPECT_EQ(read_file(ours_system.local_db() / "ALPM_DB_VERSION"),
                  read_file(oracle.local_db() / "ALPM_DB_VERSION"));
    }
}

TEST(FixtureOracle, SyncEntryIsWhatRepoAddWrites)
{
    for (PackageSpec pkg : oracle_cases()) {
        const System scratch = SystemBuilder().build();
        const fs::path archive = make_package(scratch.root(), pkg);
        const fs::path repo_db = scratch.root() / "oracle.db.tar.gz";
        const RunResult added =
            run_process({"repo-add", "-q", "--nocolor", repo_db.string(), archive.string()});
        ASSERT_EQ(added.exit_code, 0) << added.err;
        const std::string entry = pkg.name + "-" + pkg.version;
        // -xO writes the one entry to standard output, so nothing has to be unpacked to disk.
        const std::string their_desc =
            run_process({"bsdtar", "-xOf", repo_db.string(), entry + "/desc"}).out;

        // The archive's own size and checksums are repo-add's to compute.
        pkg.filename = archive.filename().string();
        // These values are copied from repo-add's entry, so the comparison below tests their place
        // and format in the desc file, not how they are computed.
        pkg.download_size = std::stoll(desc_value(their_desc, "CSIZE"));
        pkg.md5sum = desc_value(their_desc, "MD5SUM");
        pkg.sha256sum = desc_value(their_desc, "SHA256SUM");
        const System ours = SystemBuilder().repo(repo("extra", {pkg})).build();
        const std::string our_db = ours.sync_db_file("extra").string();
        EXPECT_EQ(run_process({"bsdtar", "-xOf", our_db, entry + "/desc"}).out, their_desc)
            << pkg.name;
        // The listings have to match as well: the same entries, with the same names, in the same
        // order.
        EXPECT_EQ(run_process({"bsdtar", "-tf", our_db}).out,
                  run_process({"bsdtar", "-tf", repo_db.string()}).out);
    }
}

TEST(FixtureProcess, CollectsBothStreamsWithoutDeadlock)
{
    struct ProcessCase {
        std::string what;
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        int exit_code;
        std::string out;
        std::string err;
    };
    // Far more than a pipe holds, on both streams at once.
    const std::string flood =
        "yes out | head -c 300000; yes err | head -c 300000 >&2; yes out | head -c 300000";
    // A child killed by a signal has no exit status of its own and is reported as -1. cat ends at
    // once only because its standard input is empty.
    const std::vector<ProcessCase> cases = {
        {"exit status and both streams",
         {"sh", "-c", "echo out; echo err >&2; exit 3"},
         {},
         3,
         "out\n",
         "err\n"},
        {"stdin is empty", {"cat"}, {}, 0, "", ""},
        {"extra environment wins",
         {"sh", "-c", "printf %s \"$HOME\""},
         {{"HOME", "/nowhere"}},
         0,
         "/nowhere",
         ""},
        {"killed by a signal", {"sh", "-c", "kill -KILL $$"}, {}, -1, "", ""},
    };
    for (const auto& [what, argv, env, exit_code, out, err] : cases) {
        const RunResult result = run_process(argv, env);
        EXPECT_EQ(result.exit_code, exit_code) << what;
        EXPECT_EQ(result.out, out) << what;
        EXPECT_EQ(result.err, err) << what;
    }

    // A reader that emptied one stream before turning to the other would hang: the child blocks on
    // the full pipe of standard error while the parent waits for more standard output. The status
    // is 0 because the shell takes it from the last head, not from yes, which is cut off by the
    // closed pipe.
    const RunResult flooded = run_process({"sh", "-c", flood});
    EXPECT_EQ(flooded.exit_code, 0);
    // Two runs of 300000 bytes go to standard output, one before and one after the 300000 on
    // standard error.
    EXPECT_EQ(flooded.out.size(), 600000u);
    EXPECT_EQ(flooded.err.size(), 300000u);
    // A program that cannot be started is an exception, which keeps it apart from a program that
    // ran and failed.
    EXPECT_THROW(run_process({"/nonexistent/program"}), std::runtime_error);
}

} // namespace
