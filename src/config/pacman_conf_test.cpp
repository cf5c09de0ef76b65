/*
 * Checks read_pacman_conf against the pacman-conf program: both read the same files from a
 * temporary directory, and their answers are brought into one form, a Dump, and compared as text.
 * The program's output gets there by parsing and resolving defaults, the reader's result through
 * dump_of. Where a file must be refused, a table of cases states the kind, file and line expected.
 * The tests after the table spell out expectations by hand, for instance where the reader is
 * stricter than pacman. Many expectations follow the conf_rules constants, so the pacman-conf that
 * is run must match the libalpm built against.
 */
#include "config/pacman_conf.hpp"

#include "records/build_facts.hpp"
#include "files.hpp"
#include "fixture.hpp"

#include <alpm.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A directory of configuration files, removed when the test ends. "@DIR@" in a file's text
// stands for the directory, so that Include lines can name files beside it.
class ConfigDir {
public:
    const fs::path& path() const { return m_dir.path(); }

    // Takes the text by value and edits that copy, so the caller's text keeps its placeholders and
    // can be expanded again, as the table-driven test does for the line texts it compares.
    std::string expand(std::string text) const
    {
        // The search goes on from where the last replacement was made, not from the start. In
        // "Include = @DIR@/a" the placeholder is found at 10 and its 5 characters give way to the
        // path. A text without a placeholder comes back unchanged.
        for (auto at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@", at)) {
            text.replace(at, 5, path().string());
        }
        return text;
    }

    // Returns the path of the written file, so that a test can hand it straight to the reader.
    // Several tests write "pacman.conf" again in a loop and count on the new text taking the place
    // of the old.
    fs::path write(const std::string& name, const std::string& text) const
    {
        const fs::path file = path() / name;
        // A name may hold directories: "conf.d/10-a.conf" needs conf.d first. Names such as
        // "db/.keep" make use of this to bring a directory into being, and "pacman.conf/core.conf"
        // turns pacman.conf itself into one.
        fs::create_directories(file.parent_path());
        fixture::write_file(file, expand(text));
        return file;
    }

private:
    fixture::TempDir m_dir{"pacman_conf_test"};
};

// Runs the real program on the file. Operands go after the options and narrow what is printed,
// such as "SigLevel" for the values of that one directive or "--repo-list" for the repository
// names; without them the whole configuration is printed.
fixture::RunResult run_pacman_conf(const fs::path& file, std::vector<std::string> operands = {})
{
    std::vector<std::string> argv{"pacman-conf", "--config", file.string()};
    argv.insert(argv.end(), operands.begin(), operands.end());
    // The C locale keeps the messages in English. warnings_of looks for "warning: ", line_named_by
    // for ", line N:", and one test compares the text of a system error, so a translated message
    // would break them.
    return fixture::run_process(argv, {{"LC_ALL", "C"}});
}

// A configuration the way pacman-conf prints it: each section with its directives, the values
// of a directive in order. A flag ("Color") is a directive without values.
using Directives = std::map<std::string, std::vector<std::string>>;
using Dump = std::vector<std::pair<std::string, Directives>>;

// Sections stay in the order printed and a repeated name gives a second entry, since Dump is a
// vector. Directives within a section are sorted by the map, so their printed order has no part in
// the comparison, but the order of the values of one directive does.
Dump parse_pacman_conf_output(const std::string& out)
{
    Dump dump;
    std::size_t start = 0;
    while (start < out.size()) {
        // find gives npos when the last line has no newline; min turns that into the end of the
        // text, so the line is still read. start then becomes size + 1, which ends the loop.
        const std::size_t end = std::min(out.find('\n', start), out.size());
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        // The length is checked first because front() and back() need a line that is not empty. A
        // bare "[]" passes and gives a section with an empty name, which the odd_spacing case
        // writes.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            dump.emplace_back(line.substr(1, line.size() - 2), Directives{});
            continue;
        }
        // The code below adds to dump.back(), which needs an entry to exist. Output that does not
        // begin with a section is reported by an exception, which fails the test with the line at
        // fault.
        if (dump.empty()) {
            throw std::runtime_error("pacman-conf printed a directive before [options]: " + line);
        }
        const std::size_t equals = line.find(" = ");
        if (equals == std::string::npos) {
            // Merely naming the key in the map creates it with an empty list, which is how a flag
            // is stored.
            dump.back().second[line];
        } else {
            dump.back().second[line.substr(0, equals)].push_back(line.substr(equals + 3));
        }
    }
    return dump;
}

// pacman-conf prints no SigLevel for a repository without one and no file level no line sets:
// they stay ALPM_SIG_USE_DEFAULT, which libalpm resolves to the level of [options]. The reader
// reports the resolved levels, so the same resolution is applied to pacman-conf's answer.
void resolve_default_sig_levels(Dump& dump)
{
    // The first entry must be the one for [options], so the dump must not be empty. No section is
    // added here, so this reference into the vector stays valid to the end of the function.
    auto& options = dump.front().second;
    const std::vector<std::string> sig_level = options["SigLevel"];
    std::vector<std::string> package_words;
    // The file levels are compared by their package half alone, as dump_of writes them with
    // package_only. From "PackageRequired PackageTrustedOnly DatabaseOptional DatabaseTrustedOnly"
    // the first two words are kept.
    for (const auto& word : sig_level) {
        if (word.starts_with("Package")) {
            package_words.push_back(word);
        }
    }
    for (const char* file_level : {"LocalFileSigLevel", "RemoteFileSigLevel"}) {
        // contains is asked before operator[] is used, because the latter would create the key. A
        // file level that pacman-conf did print is left as it is.
        if (!options.contains(file_level)) {
            options[file_level] = package_words;
        }
    }
    for (auto& [name, directives] : dump) {
        // The first entry is told apart by its address rather than its name. A repository with a
        // SigLevel of its own keeps the words pacman-conf printed, which are already merged with
        // the level of [options].
        if (&directives != &options && !directives.contains("SigLevel")) {
            directives["SigLevel"] = sig_level;
        }
    }
}

// pacman-conf's words for a level (its show_siglevel).
std::vector<std::string> sig_level_words(int level, bool package_only)
{
    // The words must come out in the order pacman-conf prints them, requirement before trust and
    // package before database, since the lists are compared value by value.
    std::vector<std::string> words;
    // ALPM_SIG_PACKAGE decides whether the other package bits count. Without it the answer is the
    // single word "PackageNever"; with ALPM_SIG_PACKAGE_OPTIONAL beside it and no more, the words
    // are "PackageOptional" and "PackageTrustedOnly".
    if ((level & ALPM_SIG_PACKAGE) != 0) {
        words.push_back((level & ALPM_SIG_PACKAGE_OPTIONAL) != 0 ? "PackageOptional"
                                                                 : "PackageRequired");
        words.push_back((level & ALPM_SIG_PACKAGE_UNKNOWN_OK) != 0 ? "PackageTrustAll"
                                                                   : "PackageTrustedOnly");
    } else {
        words.push_back("PackageNever");
    }
    // LocalFileSigLevel and RemoteFileSigLevel are written with the package words alone, so for
    // them the database bits are left out even when they are set in the level.
    if (package_only) {
        return words;
    }
    // The database bits follow the same scheme as the package bits: one bit switches the check on,
    // and the other two are looked at only when it is set.
    if ((level & ALPM_SIG_DATABASE) != 0) {
        words.push_back((level & ALPM_SIG_DATABASE_OPTIONAL) != 0 ? "DatabaseOptional"
                                                                  : "DatabaseRequired");
        words.push_back((level & ALPM_SIG_DATABASE_UNKNOWN_OK) != 0 ? "DatabaseTrustAll"
                                                                    : "DatabaseTrustedOnly");
    } else {
        words.push_back("DatabaseNever");
    }
    return words;
}

std::vector<std::string> usage_words(int usage)
{
    // This has to be tested before the single bits. The four of them together make up
    // ALPM_DB_USAGE_ALL (1 + 2 + 4 + 8 = 15), so "Usage = Sync Search Install Upgrade" is shown as
    // "All", just like a repository without a Usage line.
    if (usage == ALPM_DB_USAGE_ALL) {
        return {"All"};
    }
    std::vector<std::string> words;
    // The order of this table is the order of the words in the result, whatever the order in the
    // file was. A usage of Sync and Search, 1 + 2 = 3, gives {"Sync", "Search"}.
    const std::pair<int, const char*> names[] = {{ALPM_DB_USAGE_SYNC, "Sync"},
                                                 {ALPM_DB_USAGE_SEARCH, "Search"},
                                                 {ALPM_DB_USAGE_INSTALL, "Install"},
                                                 {ALPM_DB_USAGE_UPGRADE, "Upgrade"}};
    for (const auto& [bit, name] : names) {
        if ((usage & bit) != 0) {
            words.emplace_back(name);
        }
    }
    return words;
}

namespace conf_rules = alpm_compat::conf;

// The reader's result as the pacman-conf of this libalpm prints it: only the directives that
// release knows.
Dump dump_of(const PacmanConfig& config)
{
    // Whatever pacman-conf prints has to be entered here as well, or the texts compared will
    // differ. The order of the assignments is free, because Directives sorts its keys; the order
    // of the values within a directive is not.
    Directives options;
    options["RootDir"] = {config.root_dir};
    options["DBPath"] = {config.db_path};
    options["CacheDir"] = config.cache_dirs;
    options["HookDir"] = config.hook_dirs;
    options["GPGDir"] = {config.gpg_dir};
    options["LogFile"] = {config.log_file};
    // Holds pointers into config, so the lists are not copied until one is entered. config
    // outlives the table, as it belongs to the caller.
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"HoldPkg", &config.hold_pkg},         {"IgnorePkg", &config.ignore_pkg},
        {"IgnoreGroup", &config.ignore_group}, {"NoUpgrade", &config.no_upgrade},
        {"NoExtract", &config.no_extract},     {"Architecture", &config.architectures}};
    for (const auto& [name, list] : lists) {
        // An empty list must not be entered: to_text would write a key without values as a bare
        // word, the way it writes a flag, while the output compared with has no line for it.
        if (!list->empty()) {
            options[name] = *list;
        }
    }
    // Tests whether the command was given, not whether it holds text. "XferCommand =" therefore
    // becomes one empty value, the line "XferCommand = ", and does not vanish.
    if (config.xfer_command) {
        options["XferCommand"] = {*config.xfer_command};
    }
    // The constant is tested besides the value, so that the directive stays out of the dump for a
    // release whose pacman-conf does not know it.
    if (conf_rules::k_knows_download_user && config.download_user) {
        options["DownloadUser"] = {*config.download_user};
    }
    const std::pair<const char*, bool> flags[] = {
        {"UseSyslog", config.use_syslog},
        {"Color", config.color},
        {"CheckSpace", config.check_space},
        {"VerbosePkgLists", config.verbose_pkg_lists},
        {"DisableDownloadTimeout", config.disable_download_timeout},
        {"ILoveCandy", config.i_love_candy},
        {"NoProgressBar", config.no_progress_bar}};
    for (const auto& [name, set] : flags) {
        if (set) {
            // Creates the key with no values, the form parse_pacman_conf_output gives a flag.
            // Flags that are off are left out entirely.
            options[name];
        }
    }
    // pacman 7.1 shows the two parts of the sandbox switch, 7.0 its one switch.
    const std::pair<const char*, bool> sandbox_flags[] = {
        {"DisableSandboxFilesystem",
         conf_rules::k_knows_split_sandbox && config.disable_sandbox_filesystem},
        {"DisableSandboxSyscalls",
         conf_rules::k_knows_split_sandbox && config.disable_sandbox_syscalls},
        {"DisableSandbox", conf_rules::k_knows_download_user &&
                               !conf_rules::k_knows_split_sandbox && config.disable_sandbox}};
    // k_knows_download_user also stands for "knows DisableSandbox", as both came with pacman 7.0.
    // With the split known, a lone DisableSandbox in the file shows up as the two parts; with
    // pacman 7.0 as the one switch; before that as nothing.
    for (const auto& [name, set] : sandbox_flags) {
        if (set) {
            options[name];
        }
    }
    // Entered even when the file does not set it, so the default of 1 is compared too.
    options["ParallelDownloads"] = {std::to_string(config.parallel_downloads)};
    // KeepInstalled goes first whatever the file says. The clean_method_both case writes
    // "KeepCurrent KeepInstalled" to hold both sides to this fixed order.
    if (config.clean_keep_installed) {
        options["CleanMethod"].push_back("KeepInstalled");
    }
    if (config.clean_keep_current) {
        options["CleanMethod"].push_back("KeepCurrent");
    }
    options["SigLevel"] = sig_level_words(config.sig_level, false);
    options["LocalFileSigLevel"] = sig_level_words(config.local_file_sig_level, true);
    options["RemoteFileSigLevel"] = sig_level_words(config.remote_file_sig_level, true);

    // [options] has to be the first entry, where parse_pacman_conf_output finds it as well. The
    // map is given away here, so it must be complete by this point.
    Dump dump{{"options", std::move(options)}};
    for (const auto& repo : config.repos) {
        Directives directives;
        directives["Usage"] = usage_words(repo.usage);
        directives["SigLevel"] = sig_level_words(repo.sig_level, false);
        // A repository without servers gets no Server key, for the same reason as the empty lists
        // above.
        if (!repo.servers.empty()) {
            directives["Server"] = repo.servers;
        }
        if (conf_rules::k_knows_cache_server && !repo.cache_servers.empty()) {
            directives["CacheServer"] = repo.cache_servers;
        }
        // Adds an entry without looking for one of the same name, so a repository declared twice
        // is shown twice, in file order.
        dump.emplace_back(repo.name, std::move(directives));
    }
    return dump;
}

// Both sides are compared as text of one directive value to a line, so that a failing EXPECT_EQ
// shows which lines differ instead of two nested containers.
std::string to_text(const Dump& dump)
{
    std::string text;
    for (const auto& [name, directives] : dump) {
        text += "[" + name + "]\n";
        for (const auto& [key, values] : directives) {
            // A key without values is written as a bare word, and the loop below then adds
            // nothing. A key with values gets one "key = value" line for each of them, in order.
            if (values.empty()) {
                text += key + "\n";
            }
            for (const auto& value : values) {
                text += key + " = " + value + "\n";
            }
        }
    }
    return text;
}

// pacman-conf's warnings, without the "warning: " in front.
std::vector<std::string> warnings_of(const std::string& err)
{
    static constexpr std::string_view k_prefix = "warning: ";
    std::vector<std::string> warnings;
    std::size_t start = 0;
    while (start < err.size()) {
        const std::size_t end = std::min(err.find('\n', start), err.size());
        const std::string_view line = std::string_view(err).substr(start, end - start);
        // Other lines on the error stream, such as an error message, are passed over. The rest of
        // the line is kept word for word, because it is compared with the reader's own warnings.
        if (line.starts_with(k_prefix)) {
            warnings.emplace_back(line.substr(k_prefix.size()));
        }
        start = end + 1;
    }
    return warnings;
}

// The reader's warnings that pacman prints too: the unknown directives.
std::vector<std::string> unknown_directive_warnings(const PacmanConfig& config)
{
    std::vector<std::string> warnings;
    for (const auto& warning : config.warnings) {
        // Picks warnings by their last words, so the reader's text must go on ending like
        // pacman's. Its warnings about a repeated repository or an Include of a directory end
        // otherwise and are dropped, as pacman-conf has no counterpart to compare them with.
        if (warning.ends_with("not recognized.")) {
            warnings.push_back(warning);
        }
    }
    return warnings;
}

std::optional<unsigned> line_named_by(const std::string& err)
{
    std::smatch match;
    if (std::regex_search(err, match, std::regex(", line ([0-9]+):"))) {
        return static_cast<unsigned>(std::stoul(match[1]));
    }
    return std::nullopt;
}

std::string trimmed_line(const std::string& text, unsigned number)
{
    std::size_t start = 0;
    for (unsigned n = 1; n < number; ++n) {
        start = text.find('\n', start) + 1;
    }
    // When no newline follows, the length passed is larger than what is left, and substr stops at
    // the end of the text.
    std::string line = text.substr(start, text.find('\n', start) - start);
    // '\r' is among the characters cut off, so a line ending in CRLF is shown without it. A line
    // of nothing but blanks finds no first character and gives an empty text.
    const auto first = line.find_first_not_of(" \t\r\v\f");
    const auto last = line.find_last_not_of(" \t\r\v\f");
    return first == std::string::npos ? "" : line.substr(first, last - first + 1);
}

// One entry to create in a case's directory. The text may use the "@DIR@" placeholder in both
// uses, as file content and as link target.
struct ConfigFile {
    std::string name; // relative to the directory
    std::string text; // the target, for a symbolic link
    bool symbolic_link = false;
};

// What the reader must report for a case that fails. The line is not optional: failures without
// one, such as a missing main file, have tests of their own further down.
struct ExpectedError {
    ConfigErrorKind kind;
    std::string file; // one of the case's file names
    unsigned line;
};

// One configuration to be read by both sides. The name also becomes part of the test's name, so it
// must be unique in the table and made of letters, digits and underscores. There must be at least
// one file.
struct OracleCase {
    std::string name;
    std::vector<ConfigFile> files;      // the first one is the file read
    std::optional<ExpectedError> error; // set where pacman-conf fails
};

// `error` where `condition` holds, no error elsewhere: for what one pacman release refuses and
// another accepts.
std::optional<ExpectedError> only_if(bool condition, ExpectedError error)
{
    // For example only_if(k_resolves_paths, ...) expects the error where pacman resolves
    // directories. Elsewhere the empty result makes the same case a successful one, in which the
    // whole configuration is compared.
    return condition ? std::optional(std::move(error)) : std::nullopt;
}

// A chain of Includes `depth` files deep below the main file, the last one holding a server.
std::vector<ConfigFile> include_chain(int depth)
{
    // For a depth of 2, pacman.conf includes n1.conf, that includes n2.conf, and n2.conf holds the
    // server. For a depth of 1 the loop does not run and n1.conf holds it. The depth must be at
    // least 1, since pacman.conf names n1.conf in any case.
    std::vector<ConfigFile> files{{"pacman.conf", "[deep]\nInclude = @DIR@/n1.conf\n"}};
    for (int n = 1; n < depth; ++n) {
        files.push_back({"n" + std::to_string(n) + ".conf",
                         "Include = @DIR@/n" + std::to_string(n + 1) + ".conf\n"});
    }
    files.push_back({"n" + std::to_string(depth) + ".conf", "Server = http://deep/$repo\n"});
    return files;
}

std::string repeated(const std::string& text, int times)
{
    std::string result;
    for (int i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

const std::string k_mirrorlist = R"(##
## Arch Linux repository mirrorlist
##

## Worldwide
Server = https://geo.mirror.pkgbuild.com/$repo/os/$arch
#Server = https://mirror.rackspace.com/archlinux/$repo/os/$arch
Server = http://mirror.example.org/archlinux/$repo/os/$arch
)";

// A file in the style of the one a system ships. Its live Includes name the mirrorlist in the
// test's directory and those of /etc are commented out, so nothing is read from the system's own
// configuration. "auto" takes the machine's architecture on both sides.
const std::string k_arch_like = R"(#
# /etc/pacman.conf
#
[options]
#RootDir     = /
#DBPath      = /var/lib/pacman/
HoldPkg     = pacman glibc
#XferCommand = /usr/bin/curl -L -C - -f -o %o %u
Architecture = auto

#IgnorePkg   =
Color
CheckSpace
VerbosePkgLists
ParallelDownloads = 5

SigLevel    = Required DatabaseOptional
LocalFileSigLevel = Optional
#RemoteFileSigLevel = Required

#[core-testing]
#Include = /etc/pacman.d/mirrorlist

[core]
Include = @DIR@/mirrorlist

[extra]
Include = @DIR@/mirrorlist

#[multilib]
#Include = /etc/pacman.d/mirrorlist

[custom]
SigLevel = Optional TrustAll
Server = file:///home/custompkgs
)";

// The table behind the parameterized test. A case with {} as its last member must be read by both
// sides with equal results; one with an ExpectedError must be refused by both. Where releases
// disagree, only_if chooses. Line numbers refer to the named file's text and are not changed by
// expanding "@DIR@", which adds no newline.
std::vector<OracleCase> oracle_cases()
{
    using K = ConfigErrorKind;
    // Some cases sit on a boundary: ParallelDownloads takes 2147483647 and "+7", but refuses
    // 2147483648, 0, "5x" and "1 2". In include_ahead_of_any_section the [options] opened by
    // head.conf still holds after the Include, or the IgnorePkg below it would be a
    // missing_section error. The text with "\0" needs the s suffix: a plain literal turned into a
    // std::string would end at that byte, and the lines after it would be lost.
    std::vector<OracleCase> cases = {
        {"defaults", {{"pacman.conf", "[options]\n"}}, {}},
        {"empty_file", {{"pacman.conf", ""}}, {}},
        {"arch_like", {{"pacman.conf", k_arch_like}, {"mirrorlist", k_mirrorlist}}, {}},
        {"include_glob_in_options",
         {{"pacman.conf", "[options]\nInclude = @DIR@/conf.d/*.conf\nIgnorePkg = last\n"
                          "[core]\nServer = file:///srv/$repo\n"},
          {"conf.d/20-b.conf", "IgnorePkg = b\n"},
          {"conf.d/10-a.conf", "IgnorePkg = a\nHoldPkg = x\n"},
          {"conf.d/30-c.txt", "IgnorePkg = never\n"}},
         {}},
        {"nested_includes",
         {{"pacman.conf", "[options]\nArchitecture = aarch64\n[r]\nInclude = @DIR@/l1.conf\n"},
          {"l1.conf", "Server = http://one\nInclude = @DIR@/l2.conf\nServer = http://three\n"},
          {"l2.conf", "Server = http://two/$repo/$arch\n"}},
         {}},
        {"section_switched_in_include",
         {{"pacman.conf", "[options]\nInclude = @DIR@/repos.conf\nServer = http://after/$repo\n"
                          "[options]\nIgnorePkg = z\n"},
          {"repos.conf", "[alpha]\nServer = http://a\n[beta]\n"}},
         {}},
        {"include_ahead_of_any_section",
         {{"pacman.conf", "Include = @DIR@/head.conf\nIgnorePkg = p\n"},
          {"head.conf", "[options]\nHoldPkg = h\n"}},
         {}},
        {"include_in_repo_and_options",
         {{"pacman.conf",
           "[options]\nInclude = @DIR@/opts.conf\n[core]\nInclude = @DIR@/mirrorlist\n"
           "SigLevel = PackageRequired\n"},
          {"opts.conf", "Architecture = x86_64\nSigLevel = Never\n"},
          {"mirrorlist", k_mirrorlist}},
         {}},
        {"include_depth_at_the_limit", include_chain(10), {}},
        {"include_of_a_directory",
         {{"pacman.conf", "[options]\nInclude = @DIR@/confdir\nIgnorePkg = x\n"},
          {"confdir/keep.conf", "IgnorePkg = not-read\n"}},
         {}},
        {"repos_with_and_without_servers",
         {{"pacman.conf",
           "[options]\nArchitecture = x86_64 i686\n[empty]\n[one]\n"
           "Server = http://$repo.example/$arch/$repo/$arch\n[two]\nServer = file:///a\n"
           "Server = file:///b\nServer =\n[one]\nServer = http://again/$repo\n"}},
         {}},
        {"sig_levels",
         {{"pacman.conf",
           "[options]\nSigLevel = Required DatabaseOptional\nSigLevel = PackageTrustAll\n"
           "LocalFileSigLevel = Optional TrustAll\nRemoteFileSigLevel = Required\n"
           "[never]\nSigLevel = Never\n"
           "[package_only]\nSigLevel = PackageRequired PackageTrustedOnly\n"
           "[database_never]\nSigLevel = DatabaseNever\n"
           "[trust]\nSigLevel = TrustAll\nSigLevel = DatabaseTrustedOnly\n"
           "[inherits]\n[empty_value]\nSigLevel =\n"}},
         {}},
        {"sig_level_never_in_options",
         {{"pacman.conf", "[options]\nSigLevel = Never\nRemoteFileSigLevel = PackageOptional\n"
                          "[a]\nSigLevel = DatabaseRequired TrustAll\n[b]\n"}},
         {}},
        {"usage",
         {{"pacman.conf",
           "[a]\nUsage = Sync Search\n[b]\nUsage = Install\nUsage = Upgrade\n"
           "[c]\nUsage = All\n[d]\n[e]\nUsage =\n[f]\nUsage = Sync Search Install Upgrade\n"}},
         {}},
        {"odd_spacing",
         {{"pacman.conf", "   [options]   \n\tIgnorePkg\t=\ta\tb  c\nIgnoreGroup=g1   g2\n"
                          "HoldPkg    =    h   \nNoUpgrade=\nLogFile  =   /l o g  \n\n"
                          "   # indented comment\n[ options ]\nServer=http://spaced\n[]\n"}},
         {}},
        {"crlf_line_ends",
         {{"pacman.conf",
           "[options]\r\nIgnorePkg = a b\r\nColor\r\n[core]\r\nServer = http://x/$repo\r\n"}},
         {}},
        {"hash_inside_a_line",
         {{"pacman.conf",
           "[options]\nIgnorePkg = a # not a comment\nHoldPkg = # x\n[core] # trailing\n"
           "Server = http://x/#frag\n[core]\nServer = http://y # z\n"}},
         {}},
        {"unknown_directives",
         {{"pacman.conf",
           "[options]\nFooBar = 1\nBazQux\nUseSyslog = yes\nColor =\nDBPath\nSigLevel\n"
           "=orphan\ncolor\n[core]\nFoo = bar\nMirror\nserver = http://lower\n"}},
         {}},
        // The directories exist, so that pacman 7.1 resolves them; the second DBPath and GPGDir
        // do not, and only the first of each is ever looked at.
        {"settings_and_flags",
         {{"pacman.conf",
           "[options]\nRootDir = @DIR@/root\nDBPath = @DIR@/db/\nDBPath = /ignored/\n"
           "GPGDir = @DIR@/gpg/\nGPGDir = /ignored\nLogFile = /log\nLogFile = /ignored\n"
           "HookDir = @DIR@/h1/\nHookDir = @DIR@/h3\nCacheDir = @DIR@/c/\n"
           "XferCommand = /usr/bin/curl -L -C - -f -o %o %u\n"
           "XferCommand = /usr/bin/wget --passive-ftp -c -O %o %u\n"
           "CleanMethod = KeepCurrent\nUseSyslog\nILoveCandy\nNoProgressBar\n"
           "DisableDownloadTimeout\nVerbosePkgLists\nArchitecture = armv7h auto\n"
           "Architecture = pentium4\nNoExtract = usr/share/doc/* !usr/share/doc/keep\n"
           "ParallelDownloads = 3\nParallelDownloads = +7\n"},
          {"root/.keep", ""},
          {"db/.keep", ""},
          {"gpg/.keep", ""},
          {"h1/.keep", ""},
          {"h3/.keep", ""},
          {"c/.keep", ""}},
         {}},
        // pacman 7.1 resolves them: no '.', '..', symbolic link or trailing '/' is left.
        {"directories_resolved_or_as_written",
         {{"pacman.conf", "[options]\nRootDir = @DIR@/./root/\nDBPath = @DIR@/root/../db//\n"
                          "CacheDir = @DIR@/link\nHookDir = @DIR@/db/\nGPGDir = @DIR@/link/\n"
                          "LogFile = @DIR@/root/../log\n"},
          {"root/.keep", ""},
          {"db/.keep", ""},
          {"link", "@DIR@/db", true}},
         {}},
        // Known from pacman 6.1, 7.0 and 7.1 on; warned about before.
        {"newer_directives",
         {{"pacman.conf", "[options]\nDownloadUser = alpm\nDisableSandbox\nDisableSandboxSyscalls\n"
                          "[core]\nCacheServer = http://cache/$repo\nServer = http://m/$repo\n"}},
         {}},
        // Against the working directory, which pacman-conf shares with the reader here.
        {"relative_directories",
         {{"pacman.conf", "[options]\nCacheDir = .\nHookDir = ./\nGPGDir = ..\n"}},
         {}},
        // pacman 7.1 resolves the whole value before it splits it into directories; its
        // development line takes the value as written again.
        {"cache_dirs_and_hook_dirs_of_two_words",
         {{"pacman.conf",
           "[options]\nHookDir = @DIR@/h1/ @DIR@/h2/\nCacheDir = @DIR@/h1 @DIR@/h2\n"},
          {"h1/.keep", ""},
          {"h2/.keep", ""}},
         only_if(conf_rules::k_resolves_cache_and_hook_dirs, {K::invalid_value, "pacman.conf", 2})},
        {"db_path_missing",
         {{"pacman.conf", "[options]\nLogFile = /log\nDBPath = @DIR@/none/\n"}},
         only_if(conf_rules::k_resolves_paths, {K::invalid_value, "pacman.conf", 3})},
        {"root_dir_missing",
         {{"pacman.conf", "[options]\nRootDir = /srv/none\n"}},
         only_if(conf_rules::k_resolves_paths, {K::invalid_value, "pacman.conf", 2})},
        {"gpg_dir_missing",
         {{"pacman.conf", "[options]\nGPGDir = @DIR@/gnupg\n"}},
         only_if(conf_rules::k_resolves_paths, {K::invalid_value, "pacman.conf", 2})},
        {"cache_dir_in_a_file",
         {{"pacman.conf", "[options]\nCacheDir = @DIR@/pacman.conf/pkg\n"}},
         only_if(conf_rules::k_resolves_cache_and_hook_dirs, {K::invalid_value, "pacman.conf", 2})},
        {"clean_method_both",
         {{"pacman.conf", "[options]\nCleanMethod = KeepCurrent KeepInstalled\n"}},
         {}},
        {"root_dir_puts_db_and_log_under_it",
         {{"pacman.conf", "[options]\nRootDir = @DIR@/chroot\n"}, {"chroot/.keep", ""}},
         {}},
        {"root_dir_with_db_path",
         {{"pacman.conf", "[options]\nRootDir = @DIR@/chroot\nDBPath = @DIR@/elsewhere/\n"},
          {"chroot/.keep", ""},
          {"elsewhere/.keep", ""}},
         {}},
        // An empty path resolves to nothing for pacman 7.1.
        {"root_dir_empty",
         {{"pacman.conf", "[options]\nRootDir =\n"}},
         only_if(conf_rules::k_resolves_paths, {K::invalid_value, "pacman.conf", 2})},
        {"empty_values",
         {{"pacman.conf", "[options]\nLogFile =\n"
                          "IgnorePkg =\nXferCommand =\nCleanMethod =\nArchitecture =\n"
                          "[core]\nServer =\nSigLevel =\nUsage =\n"}},
         {}},
        // The first empty one that is resolved fails: DBPath, where CacheDir and HookDir are not.
        {"empty_directories",
         {{"pacman.conf", "[options]\nCacheDir =\nHookDir =\nDBPath =\nGPGDir =\n"}},
         only_if(conf_rules::k_resolves_paths,
                 {K::invalid_value, "pacman.conf",
                  conf_rules::k_resolves_cache_and_hook_dirs ? 2u : 4u})},
        {"parallel_downloads_largest",
         {{"pacman.conf", "[options]\nParallelDownloads = 2147483647\n"}},
         {}},
        {"parallel_downloads_without_value",
         {{"pacman.conf", "[options]\nParallelDownloads\n"}},
         {}},
        {"line_longer_than_pacman_reads_at_once",
         {{"pacman.conf",
           "[options]\nIgnorePkg = " + repeated("ab ", 1500) + "tail\nIgnoreGroup = g\n"}},
         {}},
        {"invalid_utf8_in_a_comment",
         {{"pacman.conf", "[options]\n# caf\xe9\nIgnorePkg = a\n"}},
         {}},
        {"nul_byte_ends_the_line",
         {{"pacman.conf", "[options]\nIgnorePkg = a\0b c\nHoldPkg = h\n"s}},
         {}},

        {"directive_before_any_section",
         {{"pacman.conf", "IgnorePkg = a\n[options]\n"}},
         ExpectedError{K::missing_section, "pacman.conf", 1}},
        {"section_header_with_comment_is_a_directive",
         {{"pacman.conf", "# head\n[options] # main\nIgnorePkg = a\n"}},
         ExpectedError{K::missing_section, "pacman.conf", 2}},
        {"included_file_ahead_of_any_section",
         {{"pacman.conf", "Include = @DIR@/frag.conf\n[options]\n"},
          {"frag.conf", "\nServer = http://x\n"}},
         ExpectedError{K::missing_section, "frag.conf", 2}},
        {"server_without_value",
         {{"pacman.conf", "[core]\nServer\n"}},
         ExpectedError{K::missing_value, "pacman.conf", 2}},
        {"usage_without_value",
         {{"pacman.conf", "[core]\nUsage\n"}},
         ExpectedError{K::missing_value, "pacman.conf", 2}},
        {"repo_sig_level_without_value",
         {{"pacman.conf", "[core]\nSigLevel\n"}},
         ExpectedError{K::missing_value, "pacman.conf", 2}},
        {"include_without_value",
         {{"pacman.conf", "[options]\nInclude\n"}},
         ExpectedError{K::missing_value, "pacman.conf", 2}},
        {"include_of_a_missing_file",
         {{"pacman.conf", "[options]\nColor\nInclude = @DIR@/nonexistent.conf\n"}},
         ExpectedError{K::io, "pacman.conf", 3}},
        {"include_glob_matching_nothing",
         {{"pacman.conf", "[core]\nInclude = @DIR@/mirrors.d/*.list\n"}},
         ExpectedError{K::io, "pacman.conf", 2}},
        {"include_with_empty_value",
         {{"pacman.conf", "[options]\nInclude =\n"}},
         ExpectedError{K::io, "pacman.conf", 2}},
        {"error_in_a_nested_include",
         {{"pacman.conf", "[options]\nInclude = @DIR@/a.conf\n"},
          {"a.conf", "IgnorePkg = a\nInclude = @DIR@/b.conf\n"},
          {"b.conf", "\n\nSigLevel = Sometimes\n"}},
         ExpectedError{K::invalid_value, "b.conf", 3}},
        {"file_including_itself",
         {{"pacman.conf", "[options]\nInclude = @DIR@/pacman.conf\n"}},
         ExpectedError{K::obtain_failed, "pacman.conf", 2}},
        {"sig_level_invalid_word",
         {{"pacman.conf", "[options]\nSigLevel = Required Sometimes\n"}},
         ExpectedError{K::invalid_value, "pacman.conf", 2}},
        {"sig_level_lower_case_prefix",
         {{"pacman.conf", "[options]\nSigLevel = PackageRequired databaseNever\n"}},
         ExpectedError{K::invalid_value, "pacman.conf", 2}},
        {"local_file_sig_level_invalid",
         {{"pacman.conf", "[options]\nLocalFileSigLevel = DatabaseSometimes\n"}},
         ExpectedError{K::invalid_value, "pacman.conf", 2}},
        {"remote_file_sig_level_invalid",
         {{"pacman.conf", "[options]\n\nRemoteFileSigLevel = Trust\n"}},
         ExpectedError{K::invalid_value, "pacman.conf", 3}},
        {"repo_sig_level_invalid",
         {{"pacman.conf", "[options]\n[core]\nSigLevel = Optional TrustSome\n"}},
         ExpectedError{K::invalid_value, "pacman.conf", 3}},
        {"usage_invalid",
         {{"pacman.conf", "[core]\nUsage = Sync Everything\n"}},
         ExpectedError{K::invalid_value, "pacman.conf", 2}},
        {"usage_lower_case",
         {{"pacman.conf", "[core]\nUsage = sync\n"}},
         ExpectedError{K::invalid_value, "pacman.conf", 2}},
        {"parallel_downloads_zero",
         {{"pacman.conf", "[options]\nParallelDownloads = 0\n"}},
         ExpectedError{K::invalid_value, "pacman.conf", 2}},
        {"parallel_downloads_negative",
         {{"pacman.conf", "[options]\nParallelDownloads = -3\n"}},
         ExpectedError{K::invalid_value, "pacman.conf", 2}},
        {"parallel_downloads_above_int_max",
         {{"pacman.conf", "[options]\nParallelDownloads = 2147483648\n"}},
         ExpectedError{K::invalid_value, "pacman.conf", 2}},
        {"parallel_downloads_overflowing_long",
         {{"pacman.conf", "[options]\nParallelDownloads = 99999999999999999999\n"}},
         ExpectedError{K::invalid_value, "pacman.conf", 2}},
        {"parallel_downloads_trailing_text",
         {{"pacman.conf", "[options]\nParallelDownloads = 5x\n"}},
         ExpectedError{K::invalid_value, "pacman.conf", 2}},
        {"parallel_downloads_two_numbers",
         {{"pacman.conf", "[options]\nParallelDownloads = 1 2\n"}},
         ExpectedError{K::invalid_value, "pacman.conf", 2}},
        {"parallel_downloads_empty",
         {{"pacman.conf", "[options]\nParallelDownloads =\n"}},
         ExpectedError{K::invalid_value, "pacman.conf", 2}},
        {"clean_method_invalid",
         {{"pacman.conf", "[options]\nCleanMethod = KeepInstalled KeepAll\n"}},
         ExpectedError{K::invalid_value, "pacman.conf", 2}},
        {"xfer_command_unbalanced_quote",
         {{"pacman.conf", "[options]\nXferCommand = /usr/bin/curl \"-o %o %u\n"}},
         ExpectedError{K::invalid_value, "pacman.conf", 2}},
        {"arch_variable_without_architecture",
         {{"pacman.conf",
           "[options]\n[core]\nServer = http://m/$repo\nServer = http://m/$repo/os/$arch\n"}},
         ExpectedError{K::missing_value, "pacman.conf", 4}},
        {"arch_variable_in_included_mirrorlist_without_architecture",
         {{"pacman.conf", "[core]\nInclude = @DIR@/mirrorlist\n"}, {"mirrorlist", k_mirrorlist}},
         ExpectedError{K::missing_value, "mirrorlist", 6}},
    };
    auto too_deep = include_chain(11);
    cases.push_back(
        {"include_depth_past_the_limit", too_deep, ExpectedError{K::obtain_failed, "n10.conf", 1}});
    return cases;
}

// Adds nothing to the parameter it carries: a case's directory is made inside the test body, so no
// files are shared between cases.
class ReadPacmanConfLikePacmanConf : public testing::TestWithParam<OracleCase> {};

// Writes the files of the case, lets pacman-conf and the reader read the first one, and then
// either compares the two results or checks the reader's error against the case and against the
// line pacman-conf names.
TEST_P(ReadPacmanConfLikePacmanConf, GivesTheSameConfigurationOrFailsOnTheSameLine)
{
    const OracleCase& test = GetParam();
    ConfigDir dir;
    // Keeps the texts with the directory filled in, because the error quotes the line as it stands
    // in the file on disk.
    std::map<std::string, std::string> texts;
    for (const auto& file : test.files) {
        // A link is created from its expanded target and gets no entry in texts, so an expected
        // error cannot name one. Its parent directory is not created, so it has to lie directly in
        // the test's directory or in one that an earlier entry made.
        if (file.symbolic_link) {
            fs::create_directory_symlink(dir.expand(file.text), dir.path() / file.name);
            continue;
        }
        dir.write(file.name, file.text);
        texts[file.name] = dir.expand(file.text);
    }
    const fs::path main = dir.path() / test.files.front().name;

    // Both are given the same path and run from the same working directory on the same machine.
    // Relative directories, "Architecture = auto" and file names in messages therefore come out
    // alike.
    const auto oracle = run_pacman_conf(main);
    const auto read = read_pacman_conf(main);

    if (!test.error) {
        // These two must hold before going on: without them there would be no complete output to
        // parse and no value in `read` to look into.
        ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
        ASSERT_TRUE(read.has_value()) << read.error().to_error().message;
        Dump expected = parse_pacman_conf_output(oracle.out);
        // Has to come after parsing and before the comparison. The reader reports resolved levels,
        // so for a repository without a SigLevel the texts would otherwise differ.
        resolve_default_sig_levels(expected);
        EXPECT_EQ(to_text(dump_of(*read)), to_text(expected));
        // Compares the warnings in order and word for word, file name and line number included.
        // Both lists are empty for a case without unknown directives.
        EXPECT_EQ(unknown_directive_warnings(*read), warnings_of(oracle.err));
        return;
    }

    // Does not end the test: when pacman-conf unexpectedly succeeds, the reader's error is still
    // checked and the report shows both.
    EXPECT_NE(oracle.exit_code, 0) << oracle.out;
    // Ends the test on failure, since error() below needs a result without a value. The message
    // then shows the configuration that was read by mistake.
    ASSERT_FALSE(read.has_value()) << to_text(dump_of(*read));
    const ConfigError& error = read.error();
    EXPECT_EQ(error.kind, test.error->kind) << error.to_error().message;
    EXPECT_EQ(error.file, (dir.path() / test.error->file).string());
    EXPECT_EQ(error.line, test.error->line) << error.to_error().message;
    // The expected file must be one of the names of the case; for an unknown name, operator[]
    // would supply an empty text to look the line up in.
    EXPECT_EQ(error.line_text, trimmed_line(texts[test.error->file], test.error->line));
    EXPECT_FALSE(error.detail.empty());
    // pacman names no line for an unreadable Include, a mirror with $arch or too deep a
    // nesting; where it names one, it is the reader's.
    if (const auto oracle_line = line_named_by(oracle.err)) {
        EXPECT_EQ(error.line, oracle_line) << oracle.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, ReadPacmanConfLikePacmanConf,
                         testing::ValuesIn(oracle_cases()),
                         [](const testing::TestParamInfo<OracleCase>& info) {
                             // GoogleTest requires these names to be unique within the suite and
                             // accepts only letters, digits and underscores in them.
                             return info.param.name;
                         });

// The directives of pacman 6.1 to 7.1: each release reads those it knows and warns about the
// others, and so does the reader built against its libalpm.
TEST(ReadPacmanConf, ReadsTheNewerDirectivesItsPacmanKnowsAndWarnsAboutTheOthers)
{
    ConfigDir dir;
    const fs::path main = dir.write("pacman.conf", "[options]\n"
                                                   "Architecture = x86_64\n"
                                                   "DownloadUser = alpm\n"
                                                   "DownloadUser = second\n"
                                                   "DisableSandboxFilesystem\n"
                                                   "[core]\n"
                                                   "CacheServer = http://cache.lan/$repo/os/$arch\n"
                                                   "Server = http://mirror/$repo/os/$arch\n"
                                                   "CacheServer = http://other.lan/$repo\n");
    const auto oracle = run_pacman_conf(main);
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    const auto read = read_pacman_conf(main);
    ASSERT_TRUE(read.has_value()) << read.error().to_error().message;

    struct Directive {
        int line;
        const char* key;
        const char* section;
        bool known;
    };
    // Listed in the order of the file, because the warnings come in that order and the vectors are
    // compared element by element.
    const Directive directives[] = {
        {3, "DownloadUser", "options", conf_rules::k_knows_download_user},
        {4, "DownloadUser", "options", conf_rules::k_knows_download_user},
        {5, "DisableSandboxFilesystem", "options", conf_rules::k_knows_split_sandbox},
        {7, "CacheServer", "core", conf_rules::k_knows_cache_server},
        {9, "CacheServer", "core", conf_rules::k_knows_cache_server},
    };
    std::vector<std::string> expected_warnings;
    for (const auto& directive : directives) {
        if (!directive.known) {
            expected_warnings.push_back("config file " + main.string() + ", line " +
                                        std::to_string(directive.line) + ": directive '" +
                                        directive.key + "' in section '" + directive.section +
                                        "' not recognized.");
        }
    }
    EXPECT_EQ(warnings_of(oracle.err), expected_warnings);
    // The reader's full list is compared here, not the filtered one, so a further warning of its
    // own, for instance about the second DownloadUser, would fail the test.
    EXPECT_EQ(read->warnings, expected_warnings);

    Dump expected = parse_pacman_conf_output(oracle.out);
    resolve_default_sig_levels(expected);
    EXPECT_EQ(to_text(dump_of(*read)), to_text(expected));

    // The first of the two DownloadUser lines counts and the second is passed over. Where the
    // directive is unknown the field stays empty.
    EXPECT_EQ(read->download_user, conf_rules::k_knows_download_user
                                       ? std::optional<std::string>("alpm")
                                       : std::nullopt);
    // DisableSandboxFilesystem sets its own part and nothing else: neither the single switch nor
    // the part for system calls may follow from it.
    EXPECT_FALSE(read->disable_sandbox);
    EXPECT_EQ(read->disable_sandbox_filesystem, conf_rules::k_knows_split_sandbox);
    EXPECT_FALSE(read->disable_sandbox_syscalls);
    ASSERT_EQ(read->repos.size(), 1u);
    // $repo becomes "core" and $arch "x86_64". The Server line between the two CacheServer lines
    // goes to a list of its own and does not disturb their order.
    const std::vector<std::string> cache_servers{"http://cache.lan/core/os/x86_64",
                                                 "http://other.lan/core"};
    EXPECT_EQ(read->repos[0].cache_servers,
              conf_rules::k_knows_cache_server ? cache_servers : std::vector<std::string>{});
    EXPECT_EQ(read->repos[0].servers, std::vector<std::string>{"http://mirror/core/os/x86_64"});
}

TEST(ReadPacmanConf, DisableSandboxStandsForBothPartsOfTheSandbox)
{
    // As pacman 7.1 reads them. pacman 7.0 knows only DisableSandbox; earlier releases none.
    struct Case {
        std::string lines;
        bool whole, filesystem, syscalls;
    };
    const Case cases[] = {
        {"", false, false, false},
        {"DisableSandbox\n", true, true, true},
        {"DisableSandboxFilesystem\n", false, true, false},
        {"DisableSandboxSyscalls\n", false, false, true},
        {"DisableSandboxFilesystem\nDisableSandboxSyscalls\n", false, true, true},
        // With a value it is no flag to pacman, only an unknown directive.
        {"DisableSandbox = yes\n", false, false, false},
    };
    ConfigDir dir;
    // Takes a copy of the case, because the expectations are rewritten below for releases without
    // the split.
    for (auto test : cases) {
        // Without the split there is one switch, and the three fields carry the same value. For
        // pacman 7.0 "DisableSandbox" expects true three times, while "DisableSandboxFilesystem"
        // is an unknown directive and expects false three times. Before 7.0 none is ever set.
        if (!conf_rules::k_knows_split_sandbox) {
            const bool whole = conf_rules::k_knows_download_user && test.whole;
            test = {test.lines, whole, whole, whole};
        }
        const auto read = read_pacman_conf(dir.write("pacman.conf", "[options]\n" + test.lines));
        ASSERT_TRUE(read.has_value()) << read.error().to_error().message;
        EXPECT_EQ(read->disable_sandbox, test.whole) << test.lines;
        EXPECT_EQ(read->disable_sandbox_filesystem, test.filesystem) << test.lines;
        EXPECT_EQ(read->disable_sandbox_syscalls, test.syscalls) << test.lines;
    }
}

// Where pacman 6.0 does not know CacheServer, it only warns about it.
TEST(ReadPacmanConf, CacheServerNeedsAValueAsServerDoes)
{
    ConfigDir dir;
    // The line has no '=' at all, which makes it a directive without a value. "CacheServer ="
    // would be a different input, one with an empty value.
    const auto read = read_pacman_conf(dir.write("pacman.conf", "[core]\nCacheServer\n"));
    if (!conf_rules::k_knows_cache_server) {
        ASSERT_TRUE(read.has_value()) << read.error().to_error().message;
        // The single warning is the one for the unknown directive; its missing value is of no
        // concern to a release that does not read it.
        EXPECT_EQ(read->warnings.size(), 1u);
        return;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, ConfigErrorKind::missing_value);
    EXPECT_EQ(read.error().line, 2u);
}

// The file sets no Architecture, so there is nothing to put in place of $arch. The error has the
// kind missing_value, the same as for a directive without its value, and names the line of the
// CacheServer.
TEST(ReadPacmanConf, CacheServerWithArchNeedsAnArchitecture)
{
    ConfigDir dir;
    const auto read =
        read_pacman_conf(dir.write("pacman.conf", "[core]\nCacheServer = http://c/$arch\n"));
    if (!conf_rules::k_knows_cache_server) {
        ASSERT_TRUE(read.has_value()) << read.error().to_error().message;
        // The section itself is still there, so at(0) finds it; the unknown directive leaves no
        // trace in its servers.
        EXPECT_TRUE(read->repos.at(0).cache_servers.empty());
        return;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, ConfigErrorKind::missing_value);
    EXPECT_EQ(read.error().line, 2u);
}

// pacman 7 drops one trailing '/' of RootDir before putting the database and the log under it;
// pacman-conf 6.0.2 still prints "/srv/chroot//var/lib/pacman/", the same directory.
TEST(ReadPacmanConf, RootDirWithTrailingSlashGivesSingleSlashPaths)
{
    ConfigDir dir;
    // The directory must exist, since a release that resolves paths refuses a RootDir that does
    // not.
    fs::create_directory(dir.path() / "chroot");
    const auto read = read_pacman_conf(
        dir.write("pacman.conf", "[options]\nRootDir = " + dir.path().string() + "/chroot/\n"));
    ASSERT_TRUE(read.has_value()) << read.error().to_error().message;
    // pacman 7.1 resolves it, and the '/' is gone already.
    const std::string root =
        fs::canonical(dir.path()).string() + "/chroot" + (conf_rules::k_resolves_paths ? "" : "/");
    EXPECT_EQ(read->root_dir, root);
    // Joining "<dir>/chroot/" and "/var/lib/pacman/" as they stand would give "//" between them.
    // One slash is expected here and in the log file, whether or not root_dir keeps its own.
    EXPECT_EQ(read->db_path, fs::canonical(dir.path()).string() + "/chroot/var/lib/pacman/");
    EXPECT_EQ(read->log_file, fs::canonical(dir.path()).string() + "/chroot/var/log/pacman.log");
    // The keyring and the hook directory stay at their usual places although RootDir is set; only
    // the database and the log move under it.
    EXPECT_EQ(read->gpg_dir, "/etc/pacman.d/gnupg/");
    EXPECT_EQ(read->hook_dirs, std::vector<std::string>{"/etc/pacman.d/hooks/"});
}

// The default SigLevel of pacman 7.1 is Required; earlier releases took Optional. A reader on
// libalpm 16 that fell back to Optional would accept what the system's pacman refuses.
TEST(ReadPacmanConf, DefaultSigLevelIsTheOneOfItsPacman)
{
    ConfigDir dir;
    // Neither section has a SigLevel, so the levels checked below all come from the built-in
    // default.
    const fs::path main = dir.write("pacman.conf", "[options]\n[core]\n");
    const auto read = read_pacman_conf(main);
    ASSERT_TRUE(read.has_value()) << read.error().to_error().message;
    const auto oracle = run_pacman_conf(main, {"SigLevel"});
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    const bool required = conf_rules::k_libalpm >= 16;
    // Checks the program before the reader. If this fails, the installed pacman-conf does not go
    // with the libalpm version the test was built for, and the checks below would say little about
    // the reader.
    EXPECT_EQ(oracle.out, required ? "PackageRequired\nPackageTrustedOnly\nDatabaseRequired\n"
                                     "DatabaseTrustedOnly\n"
                                   : "PackageOptional\nPackageTrustedOnly\nDatabaseOptional\n"
                                     "DatabaseTrustedOnly\n");
    // "Required" is the plain bit without its OPTIONAL companion, and "TrustedOnly" is the absence
    // of the bits for unknown keys, so none of those appears here.
    const int level = required ? ALPM_SIG_PACKAGE | ALPM_SIG_DATABASE
                               : ALPM_SIG_PACKAGE | ALPM_SIG_PACKAGE_OPTIONAL | ALPM_SIG_DATABASE |
                                     ALPM_SIG_DATABASE_OPTIONAL;
    EXPECT_EQ(read->sig_level, level);
    // The repository and the file levels inherit the whole value, database bits included, and must
    // not be left at ALPM_SIG_USE_DEFAULT.
    EXPECT_EQ(read->repos.at(0).sig_level, level);
    EXPECT_EQ(read->local_file_sig_level, level);
    EXPECT_EQ(read->remote_file_sig_level, level);
}

// pacman 7.1's own words for a directory it cannot resolve, with the line it is on; earlier
// releases keep the path as written and leave it to libalpm.
TEST(ReadPacmanConf, UnresolvableDirectoryNamesThePathTheDirectiveAndTheCause)
{
    ConfigDir dir;
    const fs::path main = dir.write("pacman.conf", "[options]\nDBPath = /srv/none/\n");
    const auto oracle = run_pacman_conf(main);
    const auto read = read_pacman_conf(main);
    if (!conf_rules::k_resolves_paths) {
        EXPECT_EQ(oracle.exit_code, 0) << oracle.err;
        ASSERT_TRUE(read.has_value()) << read.error().to_error().message;
        // The path does not exist, yet it is kept as written, with its trailing slash.
        EXPECT_EQ(read->db_path, "/srv/none/");
        return;
    }
    EXPECT_NE(oracle.exit_code, 0);
    EXPECT_NE(oracle.err.find("failed to resolve path '/srv/none/' passed to 'DBPath': No such "
                              "file or directory"),
              std::string::npos)
        << oracle.err;
    ASSERT_FALSE(read.has_value());
    // The reader's message has the file, the line with its text in parentheses and then the same
    // wording that was looked for in pacman-conf's output above.
    EXPECT_EQ(read.error().to_error().message,
              main.string() + ", line 2 (DBPath = /srv/none/): failed to resolve path "
                              "'/srv/none/' passed to 'DBPath': No such file or directory");
}

// pacman reads a directory given as its configuration as an empty file and answers with a
// system of no repositories at the default paths; the reader refuses it. An Include of a
// directory keeps pacman's reading, with a warning (WarnsWherePacmanGoesOnSilently).
TEST(ReadPacmanConf, ConfigurationThatIsADirectoryIsUnreadable)
{
    ConfigDir dir;
    // Creating the parent of core.conf makes "pacman.conf" a directory. The file inside shows that
    // its contents are not read in its place.
    dir.write("pacman.conf/core.conf", "[core]\nServer = http://x\n");
    const fs::path main = dir.path() / "pacman.conf";
    const auto oracle = run_pacman_conf(main, {"--repo-list"});
    EXPECT_EQ(oracle.exit_code, 0) << oracle.err;
    // An empty list together with exit code 0 confirms that pacman sees no repositories here and
    // does not complain, which is the behaviour the reader departs from.
    EXPECT_EQ(oracle.out, "");
    const auto read = read_pacman_conf(main);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, ConfigErrorKind::io);
    // The trouble is with the main file as a whole, so there is no line to name, and the message
    // goes straight from the file name to the detail.
    EXPECT_EQ(read.error().line, std::nullopt);
    EXPECT_EQ(read.error().to_error().message,
              main.string() + ": cannot read the file: it is a directory");
}

// The error is of the same kind as for a missing Include in the table, but there the Include line
// is named. Here no line has been read yet, so the error has the file alone.
TEST(ReadPacmanConf, MissingFileIsAnInputOutputFailureWithoutLine)
{
    ConfigDir dir;
    const fs::path missing = dir.path() / "absent.conf";
    ASSERT_NE(run_pacman_conf(missing).exit_code, 0);
    const auto read = read_pacman_conf(missing);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, ConfigErrorKind::io);
    EXPECT_EQ(read.error().file, missing.string());
    EXPECT_EQ(read.error().line, std::nullopt);
    EXPECT_NE(read.error().to_error().message.find("No such file or directory"), std::string::npos);
}

// pacman passes any bytes through; the reader refuses text that is not UTF-8 where it carries
// meaning, and shows the bad bytes escaped so that the message stays valid text.
TEST(ReadPacmanConf, RejectsSectionsAndDirectivesThatAreNotUtf8)
{
    struct Case {
        std::string text;
        unsigned line;
        std::string shown;
    };
    // The inputs are malformed in different ways: a byte with nothing to continue it, a lead byte
    // followed by '(' (which is valid by itself and shown as it is), an encoded surrogate, and an
    // overlong form. The double backslashes in the last column stand for one in the text expected.
    const Case cases[] = {
        {"[options]\nIgnorePkg = caf\xe9\n", 2, "IgnorePkg = caf\\xe9"},
        {"[options]\n[r\xc3\x28]\n", 2, "[r\\xc3(]"},
        {"[options]\nHoldPkg = \xed\xa0\x80\n", 2, "HoldPkg = \\xed\\xa0\\x80"},
        {"[options]\nIgnoreGroup = \xc0\xaf ok\n", 2, "IgnoreGroup = \\xc0\\xaf ok"},
    };
    ConfigDir dir;
    for (const auto& test : cases) {
        const fs::path file = dir.write("pacman.conf", test.text);
        // pacman-conf must accept the file, which confirms that the refusal below is the reader's
        // own rule and not one of pacman's.
        ASSERT_EQ(run_pacman_conf(file).exit_code, 0);
        const auto read = read_pacman_conf(file);
        ASSERT_FALSE(read.has_value()) << test.shown;
        EXPECT_EQ(read.error().kind, ConfigErrorKind::invalid_utf8);
        EXPECT_EQ(read.error().line, test.line);
        EXPECT_EQ(read.error().line_text, test.shown);
    }
    // The counterpart to the cases above: well-formed characters of more than one byte pass
    // unchanged, and the value is still split at the space.
    const auto valid =
        read_pacman_conf(dir.write("pacman.conf", "[options]\nIgnorePkg = café naïve\n"));
    ASSERT_TRUE(valid.has_value()) << valid.error().to_error().message;
    EXPECT_EQ(valid->ignore_pkg, (std::vector<std::string>{"café", "naïve"}));
}

TEST(ReadPacmanConf, ErrorMessageNamesFileLineTextAndProblem)
{
    ConfigDir dir;
    dir.write("pacman.conf", "[options]\nInclude = @DIR@/extra.conf\n");
    dir.write("extra.conf", "\n  SigLevel = Bogus  \n");
    const auto read = read_pacman_conf(dir.path() / "pacman.conf");
    ASSERT_FALSE(read.has_value());
    const Error error = read.error().to_error();
    EXPECT_EQ(error.kind, ErrorKind::failure);
    EXPECT_EQ(error.message,
              (dir.path() / "extra.conf").string() +
                  ", line 2 (SigLevel = Bogus): invalid value for 'SigLevel': 'Bogus'");
}

TEST(ReadPacmanConf, WarnsWherePacmanGoesOnSilently)
{
    ConfigDir dir;
    // Would put "never" into ignore_pkg if the Include read the files of the directory; the check
    // for an empty list below rules that out.
    dir.write("confdir/keep.conf", "IgnorePkg = never\n");
    const fs::path main =
        dir.write("pacman.conf", "[options]\nInclude = @DIR@/confdir\n[core]\n[core]\n");
    const auto read = read_pacman_conf(main);
    ASSERT_TRUE(read.has_value()) << read.error().to_error().message;
    EXPECT_TRUE(read->ignore_pkg.empty());
    ASSERT_EQ(read->warnings.size(), 2u);
    EXPECT_NE(read->warnings[0].find((dir.path() / "confdir").string() + " is a directory"),
              std::string::npos);
    EXPECT_NE(read->warnings[1].find("line 4: repository 'core' is declared again"),
              std::string::npos);
    // The warning does not remove the repeated repository; both entries stay in the result.
    EXPECT_EQ(read->repos.size(), 2u);
}

// XferCommand runs without a shell, split the way pacman's wordsplit splits it.
TEST(ReadPacmanConf, SplitsXferCommandLikePacman)
{
    struct Case {
        std::string value;
        std::vector<std::string> argv;
    };
    // Shows the rules one by one. Single quotes inside double quotes are kept; a backslash makes a
    // quote literal, even within single quotes, where a shell would not allow it; 'c  d'e joins
    // into one word, "c  de"; "" gives an empty argument; a tab separates like a space. An empty
    // command gives no arguments at all.
    const Case cases[] = {
        {"/usr/bin/curl -L -C - -f -o %o %u",
         {"/usr/bin/curl", "-L", "-C", "-", "-f", "-o", "%o", "%u"}},
        {"/bin/sh -c \"wget -O '%o' %u\"", {"/bin/sh", "-c", "wget -O '%o' %u"}},
        {"a\\\"b 'c  d'e", {"a\"b", "c  de"}},
        {"'it\\'s' \"\" x\ty", {"it's", "", "x", "y"}},
        {"", {}},
    };
    ConfigDir dir;
    for (const auto& test : cases) {
        const auto read = read_pacman_conf(
            dir.write("pacman.conf", "[options]\nXferCommand = " + test.value + "\n"));
        ASSERT_TRUE(read.has_value()) << read.error().to_error().message;
        // The command is kept as written beside its split form. For the empty value this also
        // demands that the field is set to an empty text, since an unset optional is not equal to
        // one.
        EXPECT_EQ(read->xfer_command, test.value);
        EXPECT_EQ(read->xfer_command_argv, test.argv) << test.value;
    }
}

// The paths libalpm reads a sync database from, whether DBPath keeps its trailing '/' (as
// libalpm gives it back and pacman.conf's default has it) or not (as a DBPath may be written).
TEST(SyncDatabasePaths, UnderDbPathWithOrWithoutItsSlash)
{
    // One DBPath with the sync directory and the file of the "core" database expected for it. The
    // first two rows differ in the trailing slash alone and expect the same paths; "/" must give
    // "/sync" and not "//sync".
    const struct {
        std::string db_path, dir, file;
    } cases[] = {
        {"/var/lib/pacman/", "/var/lib/pacman/sync", "/var/lib/pacman/sync/core.db"},
        {"/var/lib/pacman", "/var/lib/pacman/sync", "/var/lib/pacman/sync/core.db"},
        {"/", "/sync", "/sync/core.db"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sync_database_dir(c.db_path), c.dir) << c.db_path;
        EXPECT_EQ(sync_database_file(c.db_path, "core"), c.file) << c.db_path;
    }
}

} // namespace
} // namespace larkspur
