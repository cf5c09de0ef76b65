#pragma once

// Builds throw-away pacman systems for the tests, the demo and the benchmarks: a root directory
// with pacman.conf, a local database, sync databases (real .db archives written with libarchive)
// and the back end's settings file pointing at them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur::fixture {

enum class Reason { explicitly, dependency };

// One package as the databases describe it. Only name and version are needed; every other
// field is left out of the database entry while it is empty / absent, except the two sizes of a
// sync entry, which repo-add always writes.
struct PackageSpec {
    std::string name;
    std::string version; // "1.2-1", "1:2.0-3"
    std::optional<std::string> description;
    std::optional<std::string> url;
    std::optional<std::string> packager;
    std::optional<std::string> architecture; // %ARCH%
    std::vector<std::string> licenses;
    std::vector<std::string> groups;
    std::vector<std::string> depends;    // "glibc", "zlib>=1.2"
    std::vector<std::string> optdepends; // "python: for the scripts"
    std::vector<std::string> makedepends;
    std::vector<std::string> checkdepends;
    std::vector<std::string> provides;
    std::vector<std::string> conflicts;
    std::vector<std::string> replaces;
    std::int64_t installed_size = 0;     // %SIZE% (local) / %ISIZE% (sync)
    std::int64_t download_size = 0;      // %CSIZE% (sync only)
    std::int64_t build_date = 0;         // written when non-zero
    std::int64_t install_date = 0;       // local only, written when non-zero
    Reason reason = Reason::explicitly;  // local only; %REASON% 1 for dependency
    std::vector<std::string> validation; // local only: "none", "md5", "sha256", "pgp"
    std::optional<std::string>
        filename; // sync only; default "<name>-<version>-<arch or any>.pkg.tar.zst"
    std::optional<std::string> base;
    std::optional<std::string> md5sum;    // sync only
    std::optional<std::string> sha256sum; // sync only
    std::optional<std::string> pgpsig;    // sync only: base64 of the detached signature
    // Files the package owns, relative to the root ("usr/bin/foo"); directories end in '/'.
    std::vector<std::string> files;
    // Regular files with their contents ("etc/foo.conf" -> "a = 1\n"). They join `files`
    // (their parent directories too) and are written: into the package file of a repository
    // with package files, onto the root for an installed package.
    std::map<std::string, std::string> contents;
    // Symbolic links ("usr/lib/libfoo.so" -> "libfoo.so.1"), joining `files` like `contents`
    // and written where they are.
    std::map<std::string, std::string> links;
    // Configuration files among `contents` that pacman keeps (.pacnew / .pacsave); an installed
    // package records the checksum of the content it was given.
    std::vector<std::string> backup;
    // Local only: the database entry gets the mtree libalpm keeps from a package's .MTREE,
    // written as makepkg writes it from the files as they are on the root after `contents` and
    // `links` (a listed path that is not there is described as an empty file or directory).
    bool mtree = false;
    // The install scriptlet (.INSTALL) of a package file. A system with one gets a static
    // busybox as its shell, since libalpm runs scriptlets chrooted into the root.
    std::optional<std::string> install_script;
};

// How a sync database is left on disk.
enum class SyncDbState {
    present,          // a valid gzip-compressed tar archive
    never_downloaded, // registered in pacman.conf, no file in DBPath/sync
    corrupt,          // a file that is not an archive
};

struct RepoSpec {
    std::string name;
    std::vector<PackageSpec> packages;
    SyncDbState state = SyncDbState::present;
    // Server lines for pacman.conf; none by default ("file://" of the repo dir when needed).
    std::vector<std::string> servers;
    // Builds each package as a real .pkg.tar.zst (.PKGINFO, .MTREE, .INSTALL, its contents)
    // into System::repo_dir(name) and the database with repo-add; the repository is then served
    // from there (file://) unless `servers` says otherwise. `state` present copies the
    // database into DBPath/sync, never_downloaded leaves it to a refresh.
    bool package_files = false;
};

// A built system. Everything lives under `root`, which the destructor removes unless `keep`.
class System {
public:
    System(System&&) noexcept;
    System& operator=(System&&) noexcept;
    ~System();

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path db_path() const { return m_root / "var/lib/pacman"; }
    std::filesystem::path cache_dir() const { return m_root / "var/cache/pacman/pkg"; }
    std::filesystem::path log_file() const { return m_root / "var/log/pacman.log"; }
    std::filesystem::path gpg_dir() const { return m_root / "etc/pacman.d/gnupg"; }
    std::filesystem::path hook_dir() const { return m_root / "etc/pacman.d/hooks"; }
    std::filesystem::path local_db() const { return db_path() / "local"; }
    std::filesystem::path sync_db_file(const std::string& repo) const
    {
        return db_path() / "sync" / (repo + ".db");
    }
    std::filesystem::path pacman_conf() const { return m_root / "etc/pacman.conf"; }
    // Where a repository with package files lives: its packages and <repo>.db.
    std::filesystem::path repo_dir(const std::string& repo) const
    {
        return m_root / "srv/repos" / repo;
    }
    // The back end's settings file: {"pacman_conf": "<pacman_conf()>", ...}.
    std::filesystem::path settings_file() const
    {
        return m_root / "etc/larkspur-backend/settings.json";
    }

    void keep() { m_keep = true; }

private:
    friend class SystemBuilder;
    explicit System(std::filesystem::path root);
    std::filesystem::path m_root;
    bool m_keep = false;
};

class SystemBuilder {
public:
    SystemBuilder& installed(PackageSpec package);
    SystemBuilder& repo(RepoSpec repo);
    // Extra lines appended to [options] of pacman.conf ("IgnorePkg = foo").
    SystemBuilder& option_line(std::string line);
    // Extra top-level JSON keys of the settings file, as raw JSON values: {"ignored_packages",
    // "[\"a\"]"}.
    SystemBuilder& setting(std::string key, std::string json_value);
    // SigLevel of [options]; "Never" by default so that no keyring is needed.
    SystemBuilder& sig_level(std::string level);

    // Writes the system into a new temporary directory (under $TMPDIR) or into `root` when given
    // (created if missing, and refused unless empty, so that nothing stale mixes in). Throws
    // std::runtime_error on any failure, including a package entry pacman could not read back
    // (empty name, version without a pkgrel, a name twice in one database): fixtures are test
    // set-up.
    System build(std::optional<std::filesystem::path> root = std::nullopt) const;

private:
    std::vector<PackageSpec> m_installed;
    std::vector<RepoSpec> m_repos;
    std::vector<std::string> m_option_lines;
    std::vector<std::pair<std::string, std::string>> m_settings;
    std::string m_sig_level = "Never";
};

// One entry of a raw sync database file: a path ending in '/' is a directory.
struct RawEntry {
    std::string path;
    std::string content;
};

// Writes `entries` exactly as given as a pax tar through libarchive's `filter`
// (ARCHIVE_FILTER_GZIP, _ZSTD, _XZ, _NONE, ...): the databases repo-add never writes but pacman
// may still find. Throws std::runtime_error on failure.
void write_raw_sync_db(const std::filesystem::path& file, const std::vector<RawEntry>& entries,
                       int filter);

// Writes `repo` as a sync database file at `file` (a repository's "<name>.db" that a
// "file://" server offers, say), as SystemBuilder::build writes those of DBPath/sync.
void write_sync_database(const std::filesystem::path& file, const RepoSpec& repo);

// Builds the package file of `package` as a repository with package files holds it and copies
// it into each of `dirs` (a package cache, a repository's directory), replacing a file of that
// name. Returns the file name ("NAME-VERSION-ARCH.pkg.tar.zst", ARCH "any" unless the package
// names its architecture).
std::string copy_package_file(const PackageSpec& package,
                              const std::vector<std::filesystem::path>& dirs);

// Makes `dir` ready for SystemBuilder::build(dir) when it is missing, empty, or holds a system
// built there before (it has etc/larkspur-backend/settings.json): that one is emptied. Returns
// false and touches nothing for any other directory, so that a mistyped path costs nobody their
// files.
bool clear_previous_system(const std::filesystem::path& dir);

// The main() of the programs that write a system for people to use (the demo, the benchmark
// system): `program DIR` clears DIR (clear_previous_system), builds into it with `build`, keeps
// it and prints its settings file path. Returns the exit status.
int write_system_main(int argc, char** argv, std::string_view program,
                      const std::function<System(const std::filesystem::path&)>& build);

// Outcome of a child process.
struct RunResult {
    int exit_code = -1; // -1 when killed by a signal
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH when it has no '/') with extra environment entries, stdin from
// /dev/null, and collects stdout and stderr. Throws std::runtime_error when it cannot start.
RunResult run_process(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env = {});

// The built larkspur-backend, with the full program beside it, where another user can run it
// wherever the build tree is (a clone inside a home directory of mode 0700, say): copied, once a
// process, into a directory of its own below the temporary directory that everyone may enter,
// and removed when the process ends. For the tests that run the back end as another user.
const std::filesystem::path& backend_for_other_users();

// Runs the built larkspur-backend against `system` (LARKSPUR_CONFIG = its settings file).
RunResult run_backend(const System& system, const std::vector<std::string>& operands);

// Whether this process may chroot, as libalpm does to run scriptlets and hooks: root may, a
// plain user (fakeroot included) may not, and libalpm then fails every scriptlet.
bool can_run_scriptlets();

// What a watcher of a running child does after each piece of standard output.
enum class Watch { keep_reading, close_stdout };

// Like run_process, calling `watch` with the child's pid and all standard output so far each
// time more arrives; close_stdout closes our end of the pipe (the child's writes then fail)
// and goes on collecting standard error until the child ends.
RunResult run_process_watched(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env,
                              const std::function<Watch(int pid, std::string_view out)>& watch);

// run_backend with a watcher.
RunResult run_backend_watched(const System& system, const std::vector<std::string>& operands,
                              const std::function<Watch(int pid, std::string_view out)>& watch);

// What a test writes to the standard input of a running back end after each piece of its output.
struct Feed {
    std::string text;   // written at once (nothing when empty)
    bool close = false; // then the end of input
};

// run_backend with standard input on a pipe: `feed` is called with all standard output so far
// each time more arrives. `first` is on the pipe before the back end starts.
RunResult run_backend_fed(const System& system, const std::vector<std::string>& operands,
                          const std::function<Feed(std::string_view out)>& feed,
                          std::string_view first = {});

// The processes named in `pid_file` (one decimal pid after another, as a script appends them
// with `echo $! >> FILE`) that still exist; none when the file is missing.
std::vector<int> surviving_pids(const std::filesystem::path& pid_file);

// Runs pacman with --config <pacman.conf of system> followed by `operands`, in the C locale and
// without line wrapping (COLUMNS=0) so that its output can be compared as text; under fakeroot
// when not run as root.
RunResult run_pacman(const System& system, const std::vector<std::string>& operands);

} // namespace larkspur::fixture
