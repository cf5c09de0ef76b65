/*
 * Reads pacman.conf and the files it includes by pacman's rules, and gives either a complete
 * PacmanConfig or a ConfigError that can name the file, the line and its text. One Reader does the
 * work: read_file hands each line to handle_line, which opens sections, follows Include back into
 * read_file, and passes directives to the handlers for options or for a repository. What depends
 * on later lines, such as server variables and signature levels, is kept as a draft until finish
 * settles it, so finish has to run after a successful read, and once only because it moves the
 * result out. A directive that is not recognized becomes a warning and reading goes on, while a
 * bad value stops it. The functions at the end wrap this for the program's settings and build the
 * paths of sync databases.
 */
#include "config/pacman_conf.hpp"

#include "core/file_io.hpp"
#include "core/text.hpp"
#include "records/build_facts.hpp"

#include <glob.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

namespace larkspur {

namespace {

constexpr std::string_view k_default_root_dir = "/";
// finish drops the first character of this path and of the log file path to put them under
// RootDir, so both have to begin with '/'.
constexpr std::string_view k_default_db_path = "/var/lib/pacman/";
constexpr std::string_view k_default_cache_dir = "/var/cache/pacman/pkg/";
constexpr std::string_view k_default_log_file = "/var/log/pacman.log";
// Unlike the database and log paths, this default stays as it is when RootDir is set; the same
// goes for the cache and hook directories.
constexpr std::string_view k_default_gpg_dir = "/etc/pacman.d/gnupg/";
constexpr std::string_view k_default_hook_dir = "/etc/pacman.d/hooks/";

// pacman reads lines with fgets into a PATH_MAX buffer: a longer line arrives in pieces, and
// each piece is a line of its own, with its own line number.
constexpr int k_line_buffer_size = 4096;
// The depth is 0 while the top-level file is read, so ten nested levels are accepted and an
// Include inside the tenth included file is refused. This also ends a file that includes itself.
constexpr int k_max_include_depth = 10;

// These are bits, as both methods may be chosen together; 0 is left to mean that no CleanMethod
// was given.
constexpr unsigned k_clean_keep_installed = 1;
constexpr unsigned k_clean_keep_current = 2;

using Status = std::expected<void, ConfigError>;

// Where a directive comes from, for errors and warnings.
struct Origin {
    // The strings are owned copies, because a server line keeps its origin long after the read
    // buffer has been overwritten.
    std::string file;
    unsigned line = 0;
    std::string text;
};

// Returning std::unexpected lets one helper serve functions with different value types, Status as
// well as a string result.
std::unexpected<ConfigError> config_error(ConfigErrorKind kind, const Origin& origin,
                                          std::string detail)
{
    return std::unexpected(
        ConfigError{kind, origin.file, origin.line, origin.text, std::move(detail)});
}

// List values are split on ' ' alone (strtok_r with " "): a tab stays inside a word.
std::vector<std::string> split_words(std::string_view value)
{
    // "a  b" with two spaces gives "a" and "b": the second space yields an empty piece, which is
    // skipped.
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < value.size()) {
        // For the last word find returns npos, which is capped to the length; start then moves
        // past the end and the loop stops.
        const std::size_t end = std::min(value.find(' ', start), value.size());
        if (end > start) {
            words.emplace_back(value.substr(start, end - start));
        }
        start = end + 1;
    }
    return words;
}

// Adds to the list instead of replacing it: IgnorePkg = a followed by IgnorePkg = b c leaves a, b
// and c.
void append_words(std::vector<std::string>& list, std::string_view value)
{
    for (auto& word : split_words(value)) {
        list.push_back(std::move(word));
    }
}

// pacman's wordsplit for XferCommand: words separated by white space, '...' and "..." quote,
// a backslash escapes a quote. Nothing on an unbalanced quote.
std::optional<std::vector<std::string>> split_command(std::string_view text)
{
    // An empty or blank text gives an empty list, which differs from the nullopt of an unbalanced
    // quote.
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size() && is_c_space(text[at])) {
        ++at;
    }
    while (at < text.size()) {
        std::string word;
        std::size_t end = at;
        // A quote may open in the middle of a word, and its content joins what stands around it:
        // a"b c"d becomes the single word ab cd.
        for (; end < text.size() && !is_c_space(text[end]); ++end) {
            const char c = text[end];
            if (c == '\'' || c == '"') {
                // Runs to the same kind of quote that opened, so the other kind is an ordinary
                // character inside. It stops on the closing quote, which the outer loop then steps
                // over.
                for (++end; end < text.size() && text[end] != c; ++end) {
                    // Inside quotes a backslash is dropped only before the quote character that
                    // would close them; before anything else it stays in the word.
                    if (text[end] == '\\' && end + 1 < text.size() && text[end + 1] == c) {
                        ++end;
                    }
                    word += text[end];
                }
                if (end >= text.size()) {
                    return std::nullopt;
                }
            } else {
                // Outside quotes a backslash makes either kind of quote literal and is itself
                // dropped; any other backslash is kept.
                if (c == '\\' && end + 1 < text.size() &&
                    (text[end + 1] == '\'' || text[end + 1] == '"')) {
                    ++end;
                }
                word += text[end];
            }
        }
        // Words are kept even when empty, so a pair of quotes with nothing between them passes an
        // empty argument.
        words.push_back(std::move(word));
        if (end >= text.size()) {
            break;
        }
        // Skips the whole run of white space after the word. Trailing white space brings the
        // position to the end, so no empty word follows.
        for (at = end + 1; at < text.size() && is_c_space(text[at]); ++at) {
        }
    }
    return words;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not expanded again and the loop ends. `from` must not be empty, as find would then match at any
// position.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Keeps the line text of an error valid UTF-8. Well-formed sequences are copied unchanged and each
// other byte becomes four characters: 0xff turns into \xff, one hex digit for each half.
std::string escape_invalid_utf8(std::string_view text)
{
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string shown;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = byte < 0x80 ? 1 : utf8_sequence_length(text, i);
        if (length == 0) {
            shown += "\\x";
            shown += k_hex[byte >> 4];
            shown += k_hex[byte & 0xf];
            ++i;
        } else {
            shown.append(text.substr(i, length));
            i += length;
        }
    }
    return shown;
}

// A level being built from SigLevel lines: `mask` holds the bits the lines decided, so that
// merging keeps the others from the level underneath.
struct SigLevelDraft {
    int level = 0;
    // A bit set here but clear in `level` was switched off by a line; a bit clear here was never
    // mentioned and comes from the base level.
    int mask = 0;
};

// pacman's merge_siglevel.
int merge_sig_level(int base, const SigLevelDraft& over)
{
    // With base 0011, level 0100 and mask 0110 the result is 0101: the two masked bits come from
    // the level, the rest from the base. A mask of 0 returns the level whole, which lets an
    // untouched "use the default" through to resolve_sig_level.
    return over.mask != 0 ? (over.level & over.mask) | (base & ~over.mask) : over.level;
}

// libalpm resolves alpm_bits::sig_use_default to the handle's level when it uses one.
int resolve_sig_level(int level, int default_level)
{
    // Has to run after merge_sig_level, whose result still holds the marker when no line decided a
    // bit.
    return (level & alpm_bits::sig_use_default) != 0 ? default_level : level;
}

// Without support the Reader leaves its starting levels at 0, and apply_sig_level refuses a line
// that would switch checking on.
bool has_signature_support()
{
    return alpm_compat::k_has_signatures;
}

// pacman's process_siglevel: the words apply in order on top of what earlier lines gave; any
// invalid word rejects the whole line.
Status apply_sig_level(const std::vector<std::string>& words, std::string_view directive,
                       SigLevelDraft& draft, const Origin& origin)
{
    // Works on copies, so a line refused halfway leaves the draft as earlier lines made it.
    int level = draft.level;
    int mask = draft.mask;
    const auto set = [&](int bits) {
        level |= bits;
        mask |= bits;
    };
    // Clearing a bit counts as a decision too. Without the mask entry, the merge would bring the
    // bit back from the base level.
    const auto unset = [&](int bits) {
        level &= ~bits;
        mask |= bits;
    };
    for (const auto& original : words) {
        std::string_view value = original;
        // A word without a prefix applies to packages and databases alike; "PackageRequired"
        // becomes "Required" for packages only. The prefix alone leaves an empty word, which is
        // refused below.
        bool package = true;
        bool database = true;
        if (value.starts_with("Package")) {
            value.remove_prefix(std::string_view("Package").size());
            database = false;
        } else if (value.starts_with("Database")) {
            value.remove_prefix(std::string_view("Database").size());
            package = false;
        }
        // Clears only the bit that switches checking on; the optional and trust bits keep what
        // earlier words gave them.
        if (value == "Never") {
            if (package) {
                unset(alpm_bits::sig_package);
            }
            if (database) {
                unset(alpm_bits::sig_database);
            }
        } else if (value == "Optional") {
            if (package) {
                set(alpm_bits::sig_package | alpm_bits::sig_package_optional);
            }
            if (database) {
                set(alpm_bits::sig_database | alpm_bits::sig_database_optional);
            }
        } else if (value == "Required") {
            if (package) {
                set(alpm_bits::sig_package);
                // Needed so that a later word wins: "Optional Required" ends as required, since
                // the optional bit from the first word is removed again.
                unset(alpm_bits::sig_package_optional);
            }
            if (database) {
                set(alpm_bits::sig_database);
                unset(alpm_bits::sig_database_optional);
            }
        } else if (value == "TrustedOnly") {
            // This and TrustAll change only how far a signing key must be trusted, not whether
            // signatures are checked.
            if (package) {
                unset(alpm_bits::sig_package_marginal_ok | alpm_bits::sig_package_unknown_ok);
            }
            if (database) {
                unset(alpm_bits::sig_database_marginal_ok | alpm_bits::sig_database_unknown_ok);
            }
        } else if (value == "TrustAll") {
            if (package) {
                set(alpm_bits::sig_package_marginal_ok | alpm_bits::sig_package_unknown_ok);
            }
            if (database) {
                set(alpm_bits::sig_database_marginal_ok | alpm_bits::sig_database_unknown_ok);
            }
        } else {
            // Quotes the word as written, with its prefix, and returns before the draft is
            // touched.
            return config_error(ConfigErrorKind::invalid_value, origin,
                                "invalid value for '" + std::string(directive) + "': '" + original +
                                    "'");
        }
        // Any accepted word makes the level an explicit one. An empty value has no words, so the
        // draft then keeps its marker.
        level &= ~alpm_bits::sig_use_default;
    }
    // Tests the outcome of the whole line and not single words, so "Never" is still accepted where
    // signatures are not supported.
    if (!has_signature_support() &&
        (level & (alpm_bits::sig_package | alpm_bits::sig_database)) != 0) {
        return config_error(ConfigErrorKind::invalid_value, origin,
                            "'" + std::string(directive) +
                                "' needs signature support, which libalpm lacks");
    }
    // The only place where the draft changes, after all words and the support check have passed.
    draft = {level, mask};
    return {};
}

// pacman's process_usage.
Status apply_usage(const std::vector<std::string>& words, int& usage, const Origin& origin)
{
    // Bits add up over words and over repeated lines. An empty value leaves 0, which finish reads
    // as "All".
    for (const auto& word : words) {
        if (word == "Sync") {
            usage |= alpm_bits::usage_sync;
        } else if (word == "Search") {
            usage |= alpm_bits::usage_search;
        } else if (word == "Install") {
            usage |= alpm_bits::usage_install;
        } else if (word == "Upgrade") {
            usage |= alpm_bits::usage_upgrade;
        } else if (word == "All") {
            usage |= alpm_bits::usage_all;
        } else {
            return config_error(ConfigErrorKind::invalid_value, origin,
                                "invalid value for 'Usage': '" + word + "'");
        }
    }
    return {};
}

// pacman's parse_number and range check: strtol in base 10, the whole value, 1 to INT_MAX.
Status parse_parallel_downloads(const std::string& value, unsigned& result, const Origin& origin)
{
    // strtol reports overflow through errno but does not clear it on success, so an old ERANGE
    // could otherwise be taken for this call's.
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    // Covers three cases: overflow, text after the number as in "4x", and a value without any
    // digits, where `end` stays at the start.
    if ((errno == ERANGE && (number == LONG_MAX || number == LONG_MIN)) || *end != '\0' ||
        end == value.c_str()) {
        return config_error(ConfigErrorKind::invalid_value, origin,
                            "invalid value for 'ParallelDownloads': '" + value + "'");
    }
    // Zero and negative numbers parse well and are refused here with a message of their own.
    if (number < 1) {
        return config_error(ConfigErrorKind::invalid_value, origin,
                            "value for 'ParallelDownloads' has to be positive: '" + value + "'");
    }
    // Matters where long is wider than int; where both have the same width, the overflow test
    // above has already caught such a value.
    if (number > INT_MAX) {
        return config_error(ConfigErrorKind::invalid_value, origin,
                            "value for 'ParallelDownloads' is too large: '" + value + "'");
    }
    result = static_cast<unsigned>(number);
    return {};
}

// realpath allocates its result with malloc when no buffer is passed, so it has to be released
// with free and not delete.
struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
};

// A directory a directive names, as the pacman of this libalpm takes it: resolved with realpath
// when `resolve` (pacman's resolve_path), where a path that cannot be resolved is an error; as
// written otherwise.
std::expected<std::string, ConfigError> directory_of(const std::string& value,
                                                     std::string_view directive,
                                                     const Origin& origin, bool resolve)
{
    // Without resolving, the path need not exist and is not looked up at all.
    if (!resolve) {
        return value;
    }
    const std::unique_ptr<char, FreeDeleter> resolved(::realpath(value.c_str(), nullptr));
    if (!resolved) {
        // Turned into a string at once, before the calls that build the message can change errno.
        const std::string reason = std::strerror(errno);
        return config_error(ConfigErrorKind::invalid_value, origin,
                            "failed to resolve path '" + value + "' passed to '" +
                                std::string(directive) + "': " + reason);
    }
    return std::string(resolved.get());
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePointer = std::unique_ptr<std::FILE, FileCloser>;

// Owns the memory that glob allocates and frees it on each way out of handle_include, early errors
// included. Copying is off because two copies would free the same list.
class GlobResult {
public:
    GlobResult() = default;
    GlobResult(const GlobResult&) = delete;
    GlobResult& operator=(const GlobResult&) = delete;
    ~GlobResult() { ::globfree(&m_glob); }

    glob_t* get() { return &m_glob; }
    std::vector<std::string> paths() const
    {
        // Copies the names into strings, so the caller's list does not depend on the glob buffer.
        return {m_glob.gl_pathv, m_glob.gl_pathv + m_glob.gl_pathc};
    }

private:
    glob_t m_glob{};
};

// The URL still holds its variables. The origin travels with it because a missing Architecture is
// noticed only in finish, where the error still has to name this line.
struct ServerLine {
    std::string url;
    Origin origin;
};

// Collects what the lines of one repository section say; finish turns it into a RepoConfig once
// all files have been read.
struct RepoDraft {
    std::string name;
    std::vector<ServerLine> servers;
    std::vector<ServerLine> cache_servers;
    // Starts at "use the default", as pacman's does, until a SigLevel line decides bits.
    SigLevelDraft sig_level{alpm_bits::sig_use_default, 0};
    // 0 means that nothing was chosen, which finish replaces by all usages.
    int usage = 0;
};

// One directive line of [options] with its value.
struct SettingLine {
    // These are references into the running handle_setting call, so a SettingLine must not be
    // stored; a handler copies what it keeps.
    const Origin& origin;
    const std::string& key;
    const std::string& value;
};

// Serves one read. After an error the include depth may still be raised and the configuration half
// filled, so the object has to be dropped then, as read_pacman_conf does.
class Reader {
public:
    Reader()
    {
        if (has_signature_support()) {
            m_sig_level.level = alpm_compat::conf::k_default_sig_level;
            // The local and remote levels start with the marker and an empty mask, so without a
            // line of their own they come out equal to the final SigLevel, even if that line comes
            // later.
            m_local_file_sig_level.level = alpm_bits::sig_use_default;
            m_remote_file_sig_level.level = alpm_bits::sig_use_default;
        }
    }

    // `include` is the Include line that names `file`, none for the top-level file.
    Status read_file(const std::string& file, const Origin* include);
    std::expected<PacmanConfig, ConfigError> finish();

private:
    Status handle_line(const std::string& file, unsigned line_number, std::string_view line);
    Status handle_include(const Origin& origin, const std::optional<std::string>& value);
    void start_section(const Origin& origin, std::string name);
    Status handle_option(const Origin& origin, const std::string& key,
                         const std::optional<std::string>& value);
    // Returns false for a flag that is not recognized and leaves the warning to the caller.
    bool handle_flag(const std::string& key);
    Status handle_setting(const Origin& origin, const std::string& key, const std::string& value);
    Status apply_xfer_command(const SettingLine& line);
    Status apply_clean_method(const SettingLine& line);
    Status handle_repo_directive(const Origin& origin, RepoDraft& repo, const std::string& key,
                                 const std::optional<std::string>& value);
    Status add_architectures(const Origin& origin, const std::string& value);
    void warn_unknown(const Origin& origin, const std::string& key, std::string_view section);
    Status substitute_server_variables(const RepoDraft& draft, std::vector<std::string>& urls,
                                       const std::vector<ServerLine>& lines) const;

    PacmanConfig m_config;
    // pacman keeps the first RootDir, DBPath, LogFile, GPGDir and DownloadUser it meets.
    std::optional<std::string> m_root_dir, m_db_path, m_log_file, m_gpg_dir;
    // Holds the k_clean bits of all CleanMethod lines; 0 until one names a method.
    unsigned m_clean_method = 0;
    SigLevelDraft m_sig_level, m_local_file_sig_level, m_remote_file_sig_level;
    // Kept in order of declaration, which is also the order of the finished repositories.
    std::vector<RepoDraft> m_repos;
    // The section carries over file boundaries: an included file that opens a section leaves
    // it open for the lines after its Include, as pacman's shared section state does.
    bool m_in_section = false;
    // An index stays valid when a new section makes the vector move its elements, where a pointer
    // would not.
    std::optional<std::size_t> m_repo; // none while in [options]
    int m_include_depth = 0;
};

Status Reader::read_file(const std::string& file, const Origin* include)
{
    // Opened as every file is: a FIFO or a device there is refused instead of waited on. A
    // directory opens as fopen opens it, for what pacman makes of it below.
    auto opened = open_for_reading(file);
    // Takes the error number from the result before anything else runs; 0 means the descriptor is
    // open.
    int error = opened ? 0 : opened.error();
    FilePointer stream(nullptr);
    if (opened)
        stream.reset(::fdopen(opened->get(), "re"));
    else if (error == EISDIR)
        stream.reset(std::fopen(file.c_str(), "re"));
    // After a successful fdopen the stream owns the descriptor, so `opened` must give it up or it
    // would be closed twice. If fdopen failed, `opened` keeps it and closes it.
    if (stream && opened)
        (void)opened->release();
    else if (!stream && error == 0)
        error = errno;
    if (!stream) {
        const std::string reason = error_text(error);
        // A file that cannot be opened is blamed on the Include line that named it; the top-level
        // file has no such line, so its error carries no number.
        if (include != nullptr) {
            return config_error(ConfigErrorKind::io, *include,
                                "cannot read '" + file + "': " + reason);
        }
        return std::unexpected(ConfigError{
            ConfigErrorKind::io, file, std::nullopt, {}, "cannot read the file: " + reason});
    }

    char buffer[k_line_buffer_size];
    unsigned line_number = 0;
    // fgets stores at most 4095 characters and a NUL, so a line of 5000 characters arrives as 4095
    // and then the rest. The line break stays in the buffer until handle_line trims it.
    while (std::fgets(buffer, sizeof buffer, stream.get()) != nullptr) {
        ++line_number;
        // Like pacman, the line ends at a NUL byte.
        if (auto handled = handle_line(file, line_number, buffer); !handled) {
            return handled;
        }
    }
    // fgets returns null at the end of the file and on an error alike; only ferror tells them
    // apart.
    if (std::ferror(stream.get())) {
        // fopen opens a directory; only reading it fails. pacman takes that for an empty file:
        // an included one is left at a warning, as pacman goes on without it, but the file
        // itself being a directory would leave a system without a database path or any
        // repository looking fine.
        if (errno == EISDIR && include == nullptr) {
            return std::unexpected(ConfigError{ConfigErrorKind::io,
                                               file,
                                               std::nullopt,
                                               {},
                                               "cannot read the file: it is a directory"});
        }
        if (errno == EISDIR) {
            m_config.warnings.push_back("config file " + file +
                                        " is a directory: nothing read from it");
            return {};
        }
        const std::string reason = std::strerror(errno);
        // The lines up to line_number were delivered, so the failure is placed on the next one.
        return std::unexpected(ConfigError{
            ConfigErrorKind::io, file, line_number + 1, {}, "reading failed: " + reason});
    }
    return {};
}

Status Reader::handle_line(const std::string& file, unsigned line_number, std::string_view raw)
{
    const std::string_view line = trim(raw);
    // Comments are dropped before the UTF-8 check, so bytes in another encoding do no harm there.
    if (line.empty() || line.front() == '#') {
        return {};
    }
    const Origin origin{file, line_number, std::string(line)};
    if (!is_valid_utf8(line)) {
        return std::unexpected(ConfigError{ConfigErrorKind::invalid_utf8, file, line_number,
                                           escape_invalid_utf8(line),
                                           "the line is not valid UTF-8"});
    }

    // "[core]" has six characters, and the four between the brackets are the name. The two tests
    // need two different characters, so the line is at least two long and the subtraction cannot
    // wrap.
    if (line.front() == '[' && line.back() == ']') {
        start_section(origin, std::string(line.substr(1, line.size() - 2)));
        return {};
    }

    const std::size_t equals = line.find('=');
    // Splits at the first '=', so a URL may contain further ones. Without any '=' the whole line
    // is the key and the value is absent; "Key =" gives an empty value instead, which counts as
    // present.
    const std::string key(trim(line.substr(0, equals)));
    std::optional<std::string> value;
    if (equals != std::string_view::npos) {
        value = std::string(trim(line.substr(equals + 1)));
    }

    // Include is looked at before the section check: pacman accepts it ahead of any section.
    if (key == "Include") {
        return handle_include(origin, value);
    }
    // Reached for any other directive before the first section header, even one whose name is
    // unknown.
    if (!m_in_section) {
        return config_error(ConfigErrorKind::missing_section, origin,
                            "all directives must belong to a section");
    }
    if (!m_repo) {
        return handle_option(origin, key, value);
    }
    // The reference into m_repos holds for this call, because repository directives never add a
    // section.
    return handle_repo_directive(origin, m_repos[*m_repo], key, value);
}

void Reader::start_section(const Origin& origin, std::string name)
{
    m_in_section = true;
    if (name == "options") {
        // [options] may be opened again later in the file; its lines then continue on the same
        // settings.
        m_repo.reset();
        return;
    }
    for (const auto& repo : m_repos) {
        if (repo.name == name) {
            // Only a warning: the second section still gets a draft of its own, and the lines that
            // follow go there and not into the first one.
            m_config.warnings.push_back("config file " + origin.file + ", line " +
                                        std::to_string(origin.line) + ": repository '" + name +
                                        "' is declared again; pacman cannot register it twice");
            break;
        }
    }
    RepoDraft repo;
    repo.name = std::move(name);
    m_repos.push_back(std::move(repo));
    m_repo = m_repos.size() - 1;
}

Status Reader::handle_include(const Origin& origin, const std::optional<std::string>& value)
{
    if (!value) {
        return config_error(ConfigErrorKind::missing_value, origin,
                            "directive 'Include' needs a value");
    }
    // Checked before the glob, so the refused level is neither expanded nor read.
    if (m_include_depth >= k_max_include_depth) {
        return config_error(ConfigErrorKind::obtain_failed, origin,
                            "Include nested deeper than pacman's limit of " +
                                std::to_string(k_max_include_depth));
    }
    // GLOB_NOCHECK hands back the pattern itself when nothing matches, so that pacman fails
    // reading it as a file: an Include that matches nothing is an error, as in pacman.
    GlobResult matches;
    // glob sorts its matches unless told otherwise, so the included files are read in a fixed
    // order. That order matters for settings where the first value wins.
    const int globbed = ::glob(value->c_str(), GLOB_NOCHECK, nullptr, matches.get());
    if (globbed != 0) {
        return config_error(ConfigErrorKind::obtain_failed, origin,
                            "globbing '" + *value + "' failed" +
                                (globbed == GLOB_NOSPACE ? ": out of memory" : ": read error"));
    }
    ++m_include_depth;
    // Each file is read in full, with its own includes, before the next match, and a section it
    // opens stays open for that next file. The first error ends the whole read.
    for (const auto& path : matches.paths()) {
        if (auto included = read_file(path, &origin); !included) {
            return included;
        }
    }
    --m_include_depth;
    return {};
}

void Reader::warn_unknown(const Origin& origin, const std::string& key, std::string_view section)
{
    // Adding a warning never fails the line; callers go on and report success.
    m_config.warnings.push_back("config file " + origin.file + ", line " +
                                std::to_string(origin.line) + ": directive '" + key +
                                "' in section '" + std::string(section) + "' not recognized.");
}

Status Reader::handle_option(const Origin& origin, const std::string& key,
                             const std::optional<std::string>& value)
{
    // pacman tells flags from settings by the '=' alone: "Color = yes" and "DBPath" are both
    // unknown directives to it, never errors.
    if (!value) {
        if (!handle_flag(key)) {
            warn_unknown(origin, key, "options");
        }
        return {};
    }
    return handle_setting(origin, key, *value);
}

bool Reader::handle_flag(const std::string& key)
{
    // The flags of [options] and what each sets; one the pacman of this libalpm does not know
    // is not `known`, and is warned about as pacman warns.
    struct Flag {
        // Names are compared exactly, with case, so "color" is not "Color".
        std::string_view key;
        bool known;
        void (*apply)(PacmanConfig&);
    };
    static constexpr Flag k_flags[] = {
        {"UseSyslog", true, [](PacmanConfig& config) { config.use_syslog = true; }},
        {"ILoveCandy", true, [](PacmanConfig& config) { config.i_love_candy = true; }},
        {"VerbosePkgLists", true, [](PacmanConfig& config) { config.verbose_pkg_lists = true; }},
        {"CheckSpace", true, [](PacmanConfig& config) { config.check_space = true; }},
        {"Color", true, [](PacmanConfig& config) { config.color = true; }},
        {"NoProgressBar", true, [](PacmanConfig& config) { config.no_progress_bar = true; }},
        {"DisableDownloadTimeout", true,
         [](PacmanConfig& config) { config.disable_download_timeout = true; }},
        {"DisableSandbox", alpm_compat::conf::k_knows_download_user,
         [](PacmanConfig& config) {
             // The general switch implies both narrower ones, so code that looks only at those
             // sees the right state.
             config.disable_sandbox = true;
             config.disable_sandbox_filesystem = true;
             config.disable_sandbox_syscalls = true;
         }},
        {"DisableSandboxFilesystem", alpm_compat::conf::k_knows_split_sandbox,
         [](PacmanConfig& config) { config.disable_sandbox_filesystem = true; }},
        {"DisableSandboxSyscalls", alpm_compat::conf::k_knows_split_sandbox,
         [](PacmanConfig& config) { config.disable_sandbox_syscalls = true; }},
    };
    const auto* flag = std::ranges::find(k_flags, key, &Flag::key);
    // The end test has to come first, as there is no entry to look at when nothing matched.
    if (flag == std::end(k_flags) || !flag->known) {
        return false;
    }
    flag->apply(m_config);
    return true;
}

void keep_first(std::optional<std::string>& setting, const std::string& value)
{
    // Tests whether a value was given, not whether it is empty: an empty first value also shuts
    // out later ones.
    if (!setting) {
        setting = value;
    }
}

// Only the first one is resolved: pacman never looks at the later ones.
Status keep_first_directory(std::optional<std::string>& setting, const SettingLine& line)
{
    if (setting) {
        return {};
    }
    // Where paths are resolved, the directory has to exist when the configuration is read, or the
    // line is an error.
    auto directory =
        directory_of(line.value, line.key, line.origin, alpm_compat::conf::k_resolves_paths);
    if (!directory) {
        return std::unexpected(std::move(directory.error()));
    }
    setting = std::move(*directory);
    return {};
}

// CacheDir and HookDir: the whole value is resolved, then split into words, as pacman 7.1 does
// (its development line keeps them as written).
Status add_directories(std::vector<std::string>& list, const SettingLine& line)
{
    // With resolving on, "/a /b" is looked up as one path, so several directories then need a line
    // each.
    auto directories = directory_of(line.value, line.key, line.origin,
                                    alpm_compat::conf::k_resolves_cache_and_hook_dirs);
    if (!directories) {
        return std::unexpected(std::move(directories.error()));
    }
    append_words(list, *directories);
    return {};
}

Status Reader::apply_xfer_command(const SettingLine& line)
{
    auto argv = split_command(line.value);
    if (!argv) {
        return config_error(ConfigErrorKind::invalid_value, line.origin,
                            "invalid value for 'XferCommand': '" + line.value + "'");
    }
    // Set only after the split succeeded, so the text and its argument list belong together. A
    // later XferCommand replaces both.
    m_config.xfer_command = line.value;
    m_config.xfer_command_argv = std::move(*argv);
    return {};
}

Status Reader::apply_clean_method(const SettingLine& line)
{
    // Methods add up over words and lines, so KeepInstalled and KeepCurrent may stand together or
    // apart.
    for (const auto& method : split_words(line.value)) {
        if (method == "KeepInstalled") {
            m_clean_method |= k_clean_keep_installed;
        } else if (method == "KeepCurrent") {
            m_clean_method |= k_clean_keep_current;
        } else {
            return config_error(ConfigErrorKind::invalid_value, line.origin,
                                "invalid value for 'CleanMethod': '" + method + "'");
        }
    }
    return {};
}

Status Reader::handle_setting(const Origin& origin, const std::string& key,
                              const std::string& value)
{
    // The directives of [options] that take a value, and what each does with it; one the pacman
    // of this libalpm does not know is not `known`, and is warned about as pacman warns.
    struct Setting {
        std::string_view key;
        bool known;
        // A lambda without captures converts to a plain function pointer, so the table can be
        // constexpr; the Reader therefore comes in as an argument. Being written inside a member
        // function gives the lambdas access to its private members.
        Status (*apply)(Reader&, const SettingLine&);
    };
    using Line = const SettingLine&;
    static constexpr Setting k_settings[] = {
        {"NoUpgrade", true,
         [](Reader& r, Line line) -> Status {
             append_words(r.m_config.no_upgrade, line.value);
             return {};
         }},
        {"NoExtract", true,
         [](Reader& r, Line line) -> Status {
             append_words(r.m_config.no_extract, line.value);
             return {};
         }},
        {"IgnorePkg", true,
         [](Reader& r, Line line) -> Status {
             append_words(r.m_config.ignore_pkg, line.value);
             return {};
         }},
        {"IgnoreGroup", true,
         [](Reader& r, Line line) -> Status {
             append_words(r.m_config.ignore_group, line.value);
             return {};
         }},
        {"HoldPkg", true,
         [](Reader& r, Line line) -> Status {
             append_words(r.m_config.hold_pkg, line.value);
             return {};
         }},
        {"CacheDir", true,
         [](Reader& r, Line line) { return add_directories(r.m_config.cache_dirs, line); }},
        {"HookDir", true,
         [](Reader& r, Line line) { return add_directories(r.m_config.hook_dirs, line); }},
        {"Architecture", true,
         [](Reader& r, Line line) { return r.add_architectures(line.origin, line.value); }},
        {"DBPath", true,
         [](Reader& r, Line line) { return keep_first_directory(r.m_db_path, line); }},
        {"RootDir", true,
         [](Reader& r, Line line) { return keep_first_directory(r.m_root_dir, line); }},
        {"GPGDir", true,
         [](Reader& r, Line line) { return keep_first_directory(r.m_gpg_dir, line); }},
        {"LogFile", true,
         [](Reader& r, Line line) -> Status {
             // The first LogFile is kept as written, without the lookup that the directory
             // settings go through.
             keep_first(r.m_log_file, line.value);
             return {};
         }},
        {"DownloadUser", alpm_compat::conf::k_knows_download_user,
         [](Reader& r, Line line) -> Status {
             // Goes straight into the result, since this setting has no default for finish to fill
             // in.
             keep_first(r.m_config.download_user, line.value);
             return {};
         }},
        {"XferCommand", true, [](Reader& r, Line line) { return r.apply_xfer_command(line); }},
        {"CleanMethod", true, [](Reader& r, Line line) { return r.apply_clean_method(line); }},
        {"SigLevel", true,
         [](Reader& r, Line line) {
             return apply_sig_level(split_words(line.value), line.key, r.m_sig_level, line.origin);
         }},
        {"LocalFileSigLevel", true,
         [](Reader& r, Line line) {
             return apply_sig_level(split_words(line.value), line.key, r.m_local_file_sig_level,
                                    line.origin);
         }},
        {"RemoteFileSigLevel", true,
         [](Reader& r, Line line) {
             return apply_sig_level(split_words(line.value), line.key, r.m_remote_file_sig_level,
                                    line.origin);
         }},
        {"ParallelDownloads", true,
         [](Reader& r, Line line) {
             return parse_parallel_downloads(line.value, r.m_config.parallel_downloads,
                                             line.origin);
         }},
    };
    // A directive that is not recognized is a warning here too, whatever its value says.
    const auto* setting = std::ranges::find(k_settings, key, &Setting::key);
    if (setting == std::end(k_settings) || !setting->known) {
        warn_unknown(origin, key, "options");
        return {};
    }
    return setting->apply(*this, {origin, key, value});
}

Status Reader::add_architectures(const Origin& origin, const std::string& value)
{
    for (auto& arch : split_words(value)) {
        // "auto" is replaced where it stands, so order is kept: on an x86_64 machine "auto other"
        // gives x86_64 and then other. The first entry is the one that replaces $arch.
        if (arch != "auto") {
            m_config.architectures.push_back(std::move(arch));
            continue;
        }
        utsname system{};
        if (::uname(&system) != 0) {
            return config_error(ConfigErrorKind::obtain_failed, origin,
                                std::string("cannot resolve Architecture 'auto': uname failed: ") +
                                    std::strerror(errno));
        }
        m_config.architectures.emplace_back(system.machine);
    }
    return {};
}

Status Reader::handle_repo_directive(const Origin& origin, RepoDraft& repo, const std::string& key,
                                     const std::optional<std::string>& value)
{
    // Decided before the value is looked at, so an unknown directive without a value is a warning,
    // while "Server" without one is an error.
    const bool known = key == "Server" ||
                       (key == "CacheServer" && alpm_compat::conf::k_knows_cache_server) ||
                       key == "SigLevel" || key == "Usage";
    if (!known) {
        warn_unknown(origin, key, repo.name);
        return {};
    }
    if (!value) {
        return config_error(ConfigErrorKind::missing_value, origin,
                            "directive '" + key + "' needs a value");
    }
    if (key == "Server") {
        // Stored without replacing variables, because an Architecture line may still follow.
        repo.servers.push_back({*value, origin});
    } else if (key == "CacheServer") {
        repo.cache_servers.push_back({*value, origin});
    } else if (key == "SigLevel") {
        // Works on this repository's draft, so several SigLevel lines in one section build on each
        // other.
        return apply_sig_level(split_words(*value), key, repo.sig_level, origin);
    } else {
        return apply_usage(split_words(*value), repo.usage, origin);
    }
    return {};
}

// pacman's replace_server_vars: $arch (the first architecture) first, then $repo.
Status Reader::substitute_server_variables(const RepoDraft& draft, std::vector<std::string>& urls,
                                           const std::vector<ServerLine>& lines) const
{
    for (const auto& line : lines) {
        std::string url = line.url;
        // Without an architecture only the URLs that use $arch are refused; the others stay
        // usable.
        if (m_config.architectures.empty()) {
            if (url.find("$arch") != std::string::npos) {
                return config_error(
                    ConfigErrorKind::missing_value, line.origin,
                    "mirror '" + url +
                        "' contains the '$arch' variable, but no 'Architecture' is defined");
            }
        } else {
            url = replace_all(std::move(url), "$arch", m_config.architectures.front());
        }
        urls.push_back(replace_all(std::move(url), "$repo", draft.name));
    }
    return {};
}

// pacman's setdefaults, with the levels resolved the way libalpm resolves them.
std::expected<PacmanConfig, ConfigError> Reader::finish()
{
    if (m_root_dir) {
        // pacman 7 drops one trailing '/' before putting the defaults under the root; pacman 6
        // kept it and wrote "<root>//var/lib/pacman/", the same directory.
        std::string root = *m_root_dir;
        // "/mnt/" becomes "/mnt" and gives /mnt/var/lib/pacman/; a root of "/" becomes empty and
        // gives /var/lib/pacman/.
        if (!root.empty() && root.back() == '/') {
            root.pop_back();
        }
        // Only the default moves under the root; a DBPath that was given is used as it is.
        if (!m_db_path) {
            m_db_path = root + "/" + std::string(k_default_db_path.substr(1));
        }
        if (!m_log_file) {
            m_log_file = root + "/" + std::string(k_default_log_file.substr(1));
        }
    }
    // The root keeps its trailing slash here, as only the local copy above was shortened.
    m_config.root_dir = m_root_dir.value_or(std::string(k_default_root_dir));
    m_config.db_path = m_db_path.value_or(std::string(k_default_db_path));
    m_config.log_file = m_log_file.value_or(std::string(k_default_log_file));
    m_config.gpg_dir = m_gpg_dir.value_or(std::string(k_default_gpg_dir));
    // The default stands in for an empty list and is not added to directories that were given.
    if (m_config.cache_dirs.empty()) {
        m_config.cache_dirs.emplace_back(k_default_cache_dir);
    }
    if (m_config.hook_dirs.empty()) {
        m_config.hook_dirs.emplace_back(k_default_hook_dir);
    }
    // A method has to be in force, so without any CleanMethod the installed packages' files are
    // the ones to keep.
    if (m_clean_method == 0) {
        m_clean_method = k_clean_keep_installed;
    }
    m_config.clean_keep_installed = (m_clean_method & k_clean_keep_installed) != 0;
    m_config.clean_keep_current = (m_clean_method & k_clean_keep_current) != 0;

    // Read only now, when no SigLevel line can follow, as it is the base for both file levels and
    // for each repository.
    const int sig_level = m_sig_level.level;
    m_config.sig_level = sig_level;
    // The order is merge, then resolve. Without a line of its own the draft yields the marker,
    // which becomes the general level; with one, only the bits it decided differ from that level.
    m_config.local_file_sig_level =
        resolve_sig_level(merge_sig_level(sig_level, m_local_file_sig_level), sig_level);
    m_config.remote_file_sig_level =
        resolve_sig_level(merge_sig_level(sig_level, m_remote_file_sig_level), sig_level);

    // Runs after all files were read, so the architectures are complete no matter where their line
    // stood.
    for (const auto& draft : m_repos) {
        RepoConfig repo;
        repo.name = draft.name;
        repo.usage = draft.usage != 0 ? draft.usage : alpm_bits::usage_all;
        repo.sig_level = resolve_sig_level(merge_sig_level(sig_level, draft.sig_level), sig_level);
        if (auto done = substitute_server_variables(draft, repo.cache_servers, draft.cache_servers);
            !done) {
            return std::unexpected(std::move(done.error()));
        }
        if (auto done = substitute_server_variables(draft, repo.servers, draft.servers); !done) {
            return std::unexpected(std::move(done.error()));
        }
        m_config.repos.push_back(std::move(repo));
    }
    // m_config is a member, so without the move the return would copy it. It leaves the Reader
    // empty, which is why finish is the last call on it.
    return std::move(m_config);
}

} // namespace

Error ConfigError::to_error() const
{
    std::string message = file;
    if (line) {
        message += ", line " + std::to_string(*line);
        if (!line_text.empty()) {
            message += " (" + line_text + ")";
        }
    }
    message += ": " + detail;
    return Error::failure(std::move(message));
}

std::expected<PacmanConfig, ConfigError> read_pacman_conf(const std::filesystem::path& file)
{
    Reader reader;
    // The null pointer marks the top-level file, for which a directory is an error and not a
    // warning.
    if (auto read = reader.read_file(file.string(), nullptr); !read) {
        return std::unexpected(std::move(read.error()));
    }
    return reader.finish();
}

Result<PacmanConfig> read_system_config(const Settings& settings)
{
    // A failure keeps its file and line in the message, and the configured path is added as
    // context.
    auto config = read_pacman_conf(settings.pacman_conf);
    if (!config)
        return std::unexpected(config.error().to_error().with_context(
            "reading pacman configuration '" + settings.pacman_conf + "'"));
    return std::move(*config);
}

std::string sync_database_dir(std::string_view db_path)
{
    // The result ends without a slash: /var/lib/pacman/ gives /var/lib/pacman/sync.
    return with_trailing_slash(std::string(db_path)) + "sync";
}

std::string sync_database_file(std::string_view db_path, std::string_view name)
{
    // For the repository core under /var/lib/pacman/ this is /var/lib/pacman/sync/core.db. The
    // file is not looked up, so it need not exist.
    return sync_database_dir(db_path) + "/" + std::string(name) + ".db";
}

} // namespace larkspur
