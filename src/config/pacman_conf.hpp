#pragma once

// pacman.conf read the way pacman reads it (src/pacman/conf.c and src/common/ini.c of pacman):
// the same sections, Include handling, defaults and signature-level merging, so that a libalpm
// handle set up from the result behaves like the one pacman sets up from the same file. The
// pacman followed is the release that pairs with the libalpm built against (6.0 to 7.1): its
// default SigLevel, path resolution and known directives (alpm_compat::conf).

#include "config/settings_file.hpp"
#include "core/error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

enum class ConfigErrorKind {
    missing_section, // a directive before any [section]
    missing_value,   // a directive without the value pacman requires ("Server", "Include")
    invalid_value,   // a value pacman rejects ("SigLevel = Bogus", "ParallelDownloads = 0")
    obtain_failed,   // uname for "Architecture = auto", Include nested too deep, glob failing
    invalid_utf8,    // a section or directive line that is not valid UTF-8
    io,              // the file, or a file an Include names, cannot be read
};

struct ConfigError {
    ConfigErrorKind kind = ConfigErrorKind::io;
    std::string file;             // the file the offending line is in (may be an Include)
    std::optional<unsigned> line; // 1-based line number, when there is one
    // The offending line, trimmed, when there is one. Bytes that are not valid UTF-8 are shown
    // as \xNN, so that the text can travel in a JSON reply.
    std::string line_text;
    std::string detail; // what is wrong, e.g. "invalid value for 'SigLevel': 'Bogus'"

    // One readable message: "<file>, line <n> (<text>): <detail>".
    Error to_error() const;
};

struct RepoConfig {
    std::string name;
    std::vector<std::string> servers;       // in file order, $repo and $arch substituted
    std::vector<std::string> cache_servers; // CacheServer (pacman 6.1), same substitution
    // Effective alpm_siglevel_t bits: the repository's own SigLevel merged over the one of
    // [options]; never ALPM_SIG_USE_DEFAULT, which libalpm would resolve to the same value.
    int sig_level = 0;
    int usage = 0; // alpm_db_usage_t bits; ALPM_DB_USAGE_ALL when Usage is not given
};

// The configuration pacman ends up with. Paths are spelt the way pacman-conf prints them: as
// written in the file (resolved, by pacman 7.1: see alpm_compat::conf::k_resolves_paths),
// defaults with their trailing '/'.
struct PacmanConfig {
    std::string root_dir; // "/" unless RootDir is given
    std::string db_path;  // "<RootDir>/var/lib/pacman/" when RootDir is given without DBPath
    std::string log_file; // "<RootDir>/var/log/pacman.log" likewise
    std::string gpg_dir;  // never under RootDir: it holds configuration
    std::vector<std::string> cache_dirs;
    // The configured hook directories ("/etc/pacman.d/hooks/" by default). libalpm puts its
    // own system directory, <root>/usr/share/libalpm/hooks/, first when the handle is created;
    // pacman adds these one by one after it (alpm_option_add_hookdir) so as to keep it.
    std::vector<std::string> hook_dirs;
    // "auto" is resolved with uname. Empty when Architecture is not given: pacman then skips
    // the architecture check, and a server with $arch is an error.
    std::vector<std::string> architectures;
    std::vector<std::string> hold_pkg, ignore_pkg, ignore_group, no_upgrade, no_extract;
    // Effective alpm_siglevel_t bits. The file levels are merged over sig_level as pacman
    // merges them and, like the repositories', never left at ALPM_SIG_USE_DEFAULT.
    int sig_level = 0;
    int local_file_sig_level = 0;
    int remote_file_sig_level = 0;
    unsigned parallel_downloads = 1;
    bool disable_download_timeout = false;
    bool check_space = false;
    bool use_syslog = false;
    bool color = false;
    bool verbose_pkg_lists = false;
    bool i_love_candy = false;
    bool no_progress_bar = false;
    bool clean_keep_installed = true; // CleanMethod; KeepInstalled when none is given
    bool clean_keep_current = false;
    std::optional<std::string> xfer_command;
    std::vector<std::string> xfer_command_argv; // split and unquoted as pacman splits it
    std::optional<std::string> download_user;   // pacman 7.0
    // DisableSandbox (pacman 7.0) is the single switch of libalpm 15; pacman 7.1 splits it and
    // lets it stand for both parts, so it also sets the two below.
    bool disable_sandbox = false;
    bool disable_sandbox_filesystem = false;
    bool disable_sandbox_syscalls = false;
    // In file order. A section name given twice gives two entries, as pacman-conf lists them;
    // pacman itself then fails to register the second one and goes on (see `warnings`).
    std::vector<RepoConfig> repos;
    // What pacman warns about and goes on: "config file F, line N: directive 'X' in section 'Y'
    // not recognized." in pacman's words, a repeated repository, an Include of a directory.
    std::vector<std::string> warnings;
};

// Reads `file` and everything it includes. Include patterns are globbed as pacman globs them,
// relative ones against the working directory; a pattern that matches nothing is read as a
// file name and fails as pacman fails. The reader fails wherever pacman fails, and also where
// pacman would go on with garbage: a section or directive that is not UTF-8, a glob or uname
// that fails.
std::expected<PacmanConfig, ConfigError> read_pacman_conf(const std::filesystem::path& file);

// The configuration of the settings' pacman.conf, read as pacman reads it; the error names the
// file.
Result<PacmanConfig> read_system_config(const Settings& settings);

// DBPATH/sync, the directory libalpm keeps the sync databases in (no trailing '/'), for a
// DBPath with or without its trailing '/'.
std::string sync_database_dir(std::string_view db_path);

// DBPATH/sync/NAME.db, the file libalpm reads sync database `name` from (libalpm's default
// extension: the program never sets another).
std::string sync_database_file(std::string_view db_path, std::string_view name);

} // namespace larkspur
