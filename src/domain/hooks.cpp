/*
 * Turns hook directories into one sorted set of parsed hooks, then finds which of them an upgrade
 * would fire. read_hooks walks the directories and hands each file's text to parse_hook, which
 * feeds a HookParser line by line and validates at the end; a file that fails becomes a problem in
 * the same HookSet. hooks_for_upgrade tests the triggers of the good hooks with matching_pattern,
 * against package names or file lists. It relies on that validation: a trigger of a stored hook
 * has targets, a type and an operation. The last two functions turn problems and noted `Type =
 * File` lines into blockers.
 */
#include "domain/hooks.hpp"

#include "alpm/compat.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"

#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace larkspur {

namespace {

constexpr std::string_view k_hook_suffix = ".hook";

// The name must end in the suffix, as a shorter one would wrap the size subtraction; read_hook_dir
// lets only such names into the set. The result points into `name`, so it must not outlive that
// string.
std::string_view stem_of(const std::string& name)
{
    return std::string_view(name).substr(0, name.size() - k_hook_suffix.size());
}

// Whether libalpm's word splitting takes the Exec value: quotes must close.
bool splits_into_words(std::string_view value)
{
    // The quote character still open, or 0 outside quotes. The other kind of quote is plain text
    // meanwhile: in `'echo "done"'` the double quotes change nothing and the last `'` closes.
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // A backslash hides the next character, inside quotes as well as outside, so an escaped
        // quote neither opens nor closes. As the last character of the value it has nothing to
        // hide and counts as plain text.
        if (c == '\\' && i + 1 < value.size()) {
            ++i;
        } else if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        }
    }
    // A blank value has no words to run, so it is refused like an open quote.
    return quote == 0 && !trim(value).empty();
}

// Carries the section and the seen Exec from line to line and writes into the caller's Hook as it
// goes, so a hook is left half filled after a complaint. It keeps references to `file` and `hook`,
// which must outlive it.
class HookParser {
public:
    HookParser(const std::string& file, Hook& hook, TypeFile type_file)
        : m_file(file), m_hook(hook), m_type_file(type_file)
    {
    }

    std::optional<std::string> line(unsigned number, std::string_view text)
    {
        // Kept for trigger_option, which notes where a `Type = File` stands.
        m_line = number;
        text = trim(text);
        if (text.empty() || text.front() == '#')
            return std::nullopt;
        const std::string where = "hook " + m_file + " line " + std::to_string(number) + ": ";
        if (text.front() == '[' && text.back() == ']' && text.size() >= 2) {
            // The section lasts until the next header. Each [Trigger] header starts a trigger of
            // its own, so two of them give two triggers, while a repeated [Action] goes on filling
            // the same fields.
            m_section = std::string(text.substr(1, text.size() - 2));
            if (m_section == "Trigger")
                m_hook.triggers.emplace_back();
            else if (m_section != "Action")
                return where + "invalid section " + m_section;
            return std::nullopt;
        }
        // Only the first '=' splits, so an Exec value may hold more of them. Without one the key
        // is the whole line and there is no value, as for `NeedsTargets`; `Target =` does have a
        // value, the empty string.
        const auto equals = text.find('=');
        const std::string key(trim(text.substr(0, equals)));
        const std::optional<std::string> value =
            equals == std::string_view::npos
                ? std::nullopt
                : std::optional<std::string>(trim(text.substr(equals + 1)));
        if (m_section.empty())
            return where + "invalid option " + key;
        if (m_section == "Trigger")
            return trigger_option(where, key, value);
        return action_option(where, key, value);
    }

    // libalpm checks everything and logs each complaint.
    std::optional<std::string> validate() const
    {
        // A hook without triggers is valid: it masks the hooks of its name in earlier
        // directories and runs nothing.
        if (m_hook.triggers.empty())
            return std::nullopt;
        std::string problems;
        // Gathers complaints instead of stopping at the first, as line() does. Two triggers that
        // both lack targets add the same complaint twice.
        const auto complain = [&](std::string_view what) {
            problems += (problems.empty() ? "" : "; ") + std::string(what) + m_file;
        };
        for (const auto& trigger : m_hook.triggers) {
            if (trigger.targets.empty())
                complain("Missing trigger targets in hook: ");
            if (trigger.type == HookTargetType::none)
                complain("Missing trigger type in hook: ");
            if (trigger.operations == 0)
                complain("Missing trigger operation in hook: ");
        }
        if (!m_has_exec)
            complain("Missing Exec option in hook: ");
        if (m_hook.when == HookWhen::none)
            complain("Missing When option in hook: ");
        if (problems.empty())
            return std::nullopt;
        return problems;
    }

private:
    std::optional<std::string> trigger_option(const std::string& where, const std::string& key,
                                              const std::optional<std::string>& value)
    {
        // There is a last trigger here: line() calls this only in a [Trigger] section, whose
        // header has just added one.
        HookTrigger& trigger = m_hook.triggers.back();
        if (key != "Operation" && key != "Type" && key != "Target")
            return where + "invalid option " + key;
        if (!value)
            return where + "missing value for " + key;
        if (key == "Target") {
            trigger.targets.push_back(*value);
        } else if (key == "Operation") {
            // Operations add up over several lines: Install and then Upgrade give 1 | 2 = 3. A
            // second Type line replaces the first instead.
            if (*value == "Install")
                trigger.operations |= k_hook_install;
            else if (*value == "Upgrade")
                trigger.operations |= k_hook_upgrade;
            else if (*value == "Remove")
                trigger.operations |= k_hook_remove;
            else
                return where + "invalid value " + *value;
        } else if (*value == "Package") {
            trigger.type = HookTargetType::package;
        } else if (*value == "Path") {
            trigger.type = HookTargetType::path;
        } else if (*value == "File" && m_type_file == TypeFile::read) { // Path's older name
            trigger.type = HookTargetType::path;
            // The trigger itself becomes an ordinary path trigger; this line number is the only
            // trace of the old name, and hooks_the_next_pacman_refuses depends on it.
            m_hook.type_file_line = m_line;
        } else {
            return where + "invalid value " + *value;
        }
        return std::nullopt;
    }

    std::optional<std::string> action_option(const std::string& where, const std::string& key,
                                             const std::optional<std::string>& value)
    {
        // These two are flags, so they must be let through before the check for a value. Nothing
        // is stored for them.
        if (key == "AbortOnFail" || key == "NeedsTargets")
            return std::nullopt;
        if (key != "When" && key != "Description" && key != "Depends" && key != "Exec")
            return where + "invalid option " + key;
        if (!value)
            return where + "missing value for " + key;
        // Depends has no branch below: it must have a value, but the value is not kept.
        if (key == "When") {
            if (*value == "PreTransaction")
                m_hook.when = HookWhen::pre_transaction;
            else if (*value == "PostTransaction")
                m_hook.when = HookWhen::post_transaction;
            else
                return where + "invalid value " + *value;
        } else if (key == "Description") {
            m_hook.description = *value; // a later one overwrites, as in libalpm
        } else if (key == "Exec") {
            if (!splits_into_words(*value))
                return where + "invalid value " + *value;
            // Hook has no field for the command, so this flag is all that validate() can look at.
            m_has_exec = true;
        }
        return std::nullopt;
    }

    const std::string& m_file;
    Hook& m_hook;
    TypeFile m_type_file;
    unsigned m_line = 0;
    std::string m_section;
    bool m_has_exec = false;
};

// One directory's hooks whose names are not taken yet.
// Far more than any hook holds: a bound, so that a hook path naming something endless cannot
// grow the process.
constexpr std::size_t k_max_hook_bytes = std::size_t{1} << 20;

// Adds the hooks of `dir` to `set` and their names to `taken`. A failure of one file is recorded
// and the loop goes on, so one bad hook does not hide the others.
void read_hook_dir(const std::string& dir, std::set<std::string, std::less<>>& taken, HookSet& set)
{
    auto stream = DirectoryStream::open(dir);
    if (!stream) {
        // A directory that does not exist simply has no hooks; any other failure to open it is a
        // problem.
        if (stream.error() != ENOENT)
            set.problems.push_back(
                {dir, "could not open directory: " + dir + ": " + std::strerror(stream.error())});
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = stream->next()) {
        const std::string name = entry->d_name;
        if (name.size() > k_hook_suffix.size() && name.ends_with(k_hook_suffix))
            names.push_back(name);
    }
    // Directory entries come in no fixed order. read_hooks sorts the hooks again, but not the
    // problems, which keep the order given here.
    std::ranges::sort(names);
    for (const auto& name : names) {
        // Checked before the file is touched, so an overridden hook is not even read and cannot
        // add a problem.
        if (taken.contains(name))
            continue;
        const std::string file = with_trailing_slash(dir) + name;
        struct stat status {};
        // stat follows links, which lets a link to /dev/null show up as the device below. A
        // dangling link fails here and is reported.
        if (::stat(file.c_str(), &status) != 0) {
            set.problems.push_back(
                {file, "could not stat file " + file + ": " + std::strerror(errno)});
            continue;
        }
        if (S_ISDIR(status.st_mode))
            continue;
        // A link to /dev/null reads as an empty hook, which masks the hooks of its name; any
        // other file must be a regular one.
        const bool null_device = S_ISCHR(status.st_mode) && status.st_rdev == makedev(1, 3);
        auto text = null_device ? std::expected<std::string, int>(std::string())
                                : read_file(file, k_max_hook_bytes);
        if (!text) {
            set.problems.push_back(
                {file, "error while reading hook " + file + ": " + error_text(text.error())});
            continue;
        }
        Hook hook{.name = name, .file = file};
        if (auto problem = parse_hook(*text, file, hook)) {
            set.problems.push_back({file, std::move(*problem)});
            continue;
        }
        // Only now, after a successful parse, is the name taken. Doing it earlier would let a
        // broken file mask the good hook of the same name in a directory read later.
        taken.insert(name);
        set.hooks.push_back(std::move(hook));
    }
}

// The reason for the first package whose name the targets include, in the order of `upgraded`.
std::optional<std::string> package_match(const HookTrigger& trigger,
                                         const std::vector<alpm_pkg_t*>& upgraded)
{
    for (alpm_pkg_t* package : upgraded) {
        const char* name = alpm_pkg_get_name(package);
        if (auto pattern = matching_pattern(trigger.targets, name))
            return "Package target '" + *pattern + "' matches the upgrade of " + name;
    }
    return std::nullopt;
}

std::optional<std::string> path_match(alpm_handle_t* handle, const HookTrigger& trigger,
                                      const std::vector<alpm_pkg_t*>& upgraded)
{
    for (alpm_pkg_t* package : upgraded) {
        const alpm_filelist_t* files = alpm_pkg_get_files(package);
        for (std::size_t i = 0; files != nullptr && i < files->count; ++i) {
            const char* path = files->files[i].name;
            // Zero means that NoExtract matches the path, so the file is skipped.
            if (alpm_option_match_noextract(handle, path) == 0)
                continue;
            if (auto pattern = matching_pattern(trigger.targets, path))
                return "Path target '" + *pattern + "' matches " + path + " of " +
                       alpm_pkg_get_name(package);
        }
    }
    return std::nullopt;
}

// Adds `hook` to `matched` when one of its triggers matches the upgrade of `upgraded`.
void add_if_triggered(alpm_handle_t* handle, const Hook& hook,
                      const std::vector<alpm_pkg_t*>& upgraded, std::vector<BriefingHook>& matched)
{
    // The first trigger that matches ends the search, so a hook is listed once even if several of
    // its triggers match.
    for (const HookTrigger& trigger : hook.triggers) {
        if ((trigger.operations & k_hook_upgrade) == 0)
            continue;
        // Anything but a package trigger is taken as a path trigger; this holds because validate()
        // refuses a trigger without a type.
        auto reason = trigger.type == HookTargetType::package
                          ? package_match(trigger, upgraded)
                          : path_match(handle, trigger, upgraded);
        if (reason) {
            matched.push_back({.name = hook.name,
                               .reason = std::move(*reason),
                               .when = std::string(when_word(hook.when)),
                               .description = hook.description});
            return;
        }
    }
}

} // namespace

// Stops at the first bad line, and validates only when every line was accepted. `hook` should be a
// fresh one, since triggers are added to those it has already.
std::optional<std::string> parse_hook(std::string_view text, const std::string& file, Hook& hook,
                                      TypeFile type_file)
{
    HookParser parser(file, hook, type_file);
    unsigned number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        ++number;
        if (auto problem = parser.line(number, text.substr(0, end)))
            return problem;
        // Drops the line with its newline. A last line without one takes the rest of the text, and
        // a final newline does not produce an extra empty line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return parser.validate();
}

HookSet read_hooks(const std::vector<std::string>& hook_dirs)
{
    HookSet set;
    // Shared by all directories: going from the last to the first, a name found in a later
    // directory blocks it in the earlier ones.
    std::set<std::string, std::less<>> taken;
    for (auto dir = hook_dirs.rbegin(); dir != hook_dirs.rend(); ++dir)
        read_hook_dir(*dir, taken, set);
    std::ranges::stable_sort(
        set.hooks, [](const Hook& a, const Hook& b) { return stem_of(a.name) < stem_of(b.name); });
    return set;
}

std::optional<std::string> matching_pattern(const std::vector<std::string>& patterns,
                                            const char* text)
{
    // Walks backwards so that the first hit is the last matching pattern. With "linux*",
    // "!linux-docs" the text "linux-docs" meets the '!' pattern first and gives nothing.
    for (auto pattern = patterns.rbegin(); pattern != patterns.rend(); ++pattern) {
        const bool inverted = pattern->starts_with('!');
        // Skips one leading '!' or backslash; the backslash lets a pattern start with a literal
        // '!'. The caller still gets the pattern as written, prefix included.
        const char* glob = pattern->c_str() + (inverted || pattern->starts_with('\\') ? 1 : 0);
        // Without flags, '*' also matches '/', so one star can span several directories of a path.
        if (::fnmatch(glob, text, 0) == 0)
            return inverted ? std::nullopt : std::optional<std::string>(*pattern);
    }
    return std::nullopt;
}

std::string_view when_word(HookWhen when)
{
    switch (when) {
    case HookWhen::pre_transaction: return "PreTransaction";
    case HookWhen::post_transaction: return "PostTransaction";
    case HookWhen::none: break;
    }
    return "";
}

std::vector<BriefingHook> hooks_for_upgrade(alpm_handle_t* handle, const HookSet& hooks,
                                            const std::vector<alpm_pkg_t*>& upgraded)
{
    std::vector<BriefingHook> matched;
    // libalpm runs the PreTransaction hooks before it changes anything and the PostTransaction
    // ones after; each phase in the name order of the whole set.
    for (const HookWhen phase : {HookWhen::pre_transaction, HookWhen::post_transaction})
        for (const Hook& hook : hooks.hooks)
            if (hook.when == phase)
                add_if_triggered(handle, hook, upgraded, matched);
    return matched;
}

namespace {

// The installed package whose file list holds `path` (a path on disk, under the root).
std::optional<std::string> owner_of(alpm_handle_t* handle, const std::string& path)
{
    // Without a handle there is no local database to ask, so no owner is named.
    if (handle == nullptr)
        return std::nullopt;
    const std::string_view root = alpm_option_get_root(handle);
    if (!path.starts_with(root))
        return std::nullopt;
    // File lists hold paths relative to the root: with root "/", "/usr/share/x.hook" is looked up
    // as "usr/share/x.hook".
    const std::string listed = path.substr(root.size());
    for (alpm_list_t* item = alpm_db_get_pkgcache(alpm_get_localdb(handle)); item != nullptr;
         item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        if (alpm_filelist_contains(alpm_pkg_get_files(package), listed.c_str()) != nullptr)
            return alpm_pkg_get_name(package);
    }
    return std::nullopt;
}

} // namespace

// Keeps the order of the problems, one blocker for each.
std::vector<HookBlocker> unreadable_hooks(alpm_handle_t* handle, const HookSet& hooks)
{
    std::vector<HookBlocker> blockers;
    for (const auto& problem : hooks.problems)
        blockers.push_back({problem.path, owner_of(handle, problem.path), problem.reason});
    return blockers;
}

// Looks only at hooks that parsed, so it finds something only if they were read with
// TypeFile::read. A hook gives one blocker even with several such triggers, naming the last line
// noted.
std::vector<HookBlocker> hooks_the_next_pacman_refuses(alpm_handle_t* handle, const HookSet& hooks)
{
    std::vector<HookBlocker> blockers;
    for (const auto& hook : hooks.hooks)
        if (hook.type_file_line)
            blockers.push_back(
                {hook.file, owner_of(handle, hook.file),
                 "hook " + hook.file + " line " + std::to_string(*hook.type_file_line) +
                     ": Type = File, which the next pacman refuses (invalid value File); "
                     "Type = Path is its name"});
    return blockers;
}

} // namespace larkspur
