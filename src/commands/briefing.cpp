/*
 * Gathers what a user should know before a full system upgrade into one response.
 * upgrade_briefing() first settles the pending updates, and the helpers then add news, changed
 * configuration files, reboot reasons, hooks and security fixes that concern them. Failing to open
 * the libalpm handle or to read the updates ends the briefing; a failed news feed, tracker or
 * backup lookup becomes a warning and the rest goes on. The other two commands open a handle in
 * the same way and write a single report.
 */
#include "briefing.hpp"

#include "alpm/handle.hpp"
#include "alpm/package_text.hpp"
#include "core/file_io.hpp"
#include "core/vercmp.hpp"
#include "domain/advisories.hpp"
#include "domain/backup_files.hpp"
#include "domain/hooks.hpp"
#include "domain/news_feed.hpp"
#include "domain/pacman_log/upgrades.hpp"
#include "domain/pacnew.hpp"
#include "domain/reboot.hpp"
#include "domain/updates.hpp"
#include "protocol/output.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace larkspur {

namespace {

// The distribution's keyring: when it has an update, it goes first, so that the other
// packages' signatures can be checked with the new keys.
constexpr std::string_view k_keyring_package = "archlinux-keyring";

// Tells where a package name may go on in running text. Bytes from 0x80 up count as well, so a
// name directly next to a non-ASCII UTF-8 letter isn't taken for a whole word.
bool is_name_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("@._+-", c) != nullptr || static_cast<unsigned char>(c) >= 0x80;
}

// Folds A to Z only, whatever the locale, and leaves the bytes of UTF-8 sequences alone.
char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(std::string_view text, std::string_view name)
{
    return std::ranges::equal(text, name,
                              [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

// Looks for the name as a whole word, ignoring ASCII case, and tries later positions when one
// fails. "linux" isn't found in "linux-lts", because the hyphen could belong to a longer name. An
// empty name would match nearly anywhere, so it is refused first.
bool mentions(std::string_view text, std::string_view name)
{
    if (name.empty())
        return false;
    for (std::size_t at = 0; at + name.size() <= text.size(); ++at) {
        if (!same_ignoring_case(text.substr(at, name.size()), name))
            continue;
        const std::size_t after = at + name.size();
        const bool starts = at == 0 || !is_name_byte(text[at - 1]);
        // A dot may be part of a name, so it ends one only at the end of the text or before a byte
        // that can't be in a name. "glibc." at the end of a sentence names glibc, while
        // "python3.12" doesn't name python3.
        const bool sentence_end = after < text.size() && text[after] == '.' &&
                                  (after + 1 == text.size() || !is_name_byte(text[after + 1]));
        const bool ends = after == text.size() || !is_name_byte(text[after]) || sentence_end;
        if (starts && ends)
            return true;
    }
    return false;
}

std::vector<std::string> update_names(const std::vector<UpdateInfo>& updates)
{
    std::vector<std::string> names;
    for (const auto& update : updates)
        names.push_back(update.name);
    return names;
}

// The news items published after the last full system upgrade, with what they name.
void add_news(const Settings& settings, const AlpmHandle& handle, UpgradeBriefingResponse& briefing)
{
    // Stays empty when the log can't be read, when no full upgrade is found or when its time is
    // unreadable. The filter below is then off and the news isn't cut by date: too much news is
    // better than a missed notice.
    std::optional<std::int64_t> since;
    auto last = pacman_log::last_full_upgrade(handle.config().log_file);
    if (!last)
        briefing.warnings.push_back(last.error().message + "; showing all news");
    else if (*last && !(*last)->time)
        briefing.warnings.push_back("the last full system upgrade's time '" + (*last)->timestamp +
                                    "' cannot be read; showing all news");
    else if (*last)
        since = (*last)->time;

    auto items = fetch_news_items(settings, k_max_page_limit);
    if (!items) {
        briefing.warnings.push_back(std::move(items.error().message));
        return;
    }
    const auto names = update_names(briefing.updates);
    for (auto& item : *items) {
        // An item dated exactly at the upgrade counts as seen. One whose date can't be read is
        // kept, with a warning if there is a time to compare it with.
        const auto published = news_time(item.published);
        if (since && published && *published <= *since)
            continue;
        if (since && !published)
            briefing.warnings.push_back("the news item '" + item.title + "' has a date '" +
                                        item.published + "' that cannot be read; it is listed");
        // The item is moved from here on, so the title and summary must be read through news.
        BriefingNews news{std::move(item)};
        for (auto& name : mentioned_names(news.title, names))
            news.mentions.push_back(std::move(name));
        for (auto& name : mentioned_names(news.summary, names))
            if (std::ranges::find(news.mentions, name) == news.mentions.end())
                news.mentions.push_back(std::move(name));
        // Names from the title come first and those found only in the summary after them; sorting
        // by position in the updates restores one order. With updates a, b, a title naming b and a
        // summary naming a, the list goes from b, a to a, b. Each mention was taken from names, so
        // the search finds it.
        std::ranges::sort(news.mentions, {}, [&](const std::string& name) {
            return std::ranges::find(names, name) - names.begin();
        });
        briefing.news.push_back(std::move(news));
    }
}

// Lists the backup files of the installed versions that no longer match their recorded checksums,
// as these are the ones an upgrade may leave a .pacnew for. A package or file that can't be
// checked gives a warning and doesn't stop the others.
void add_config_files(const AlpmHandle& handle, const std::vector<alpm_pkg_t*>& upgraded,
                      UpgradeBriefingResponse& briefing)
{
    const std::string root = alpm_option_get_root(handle.get());
    for (alpm_pkg_t* package : upgraded) {
        auto backups = recorded_backups(handle.get(), package);
        if (!backups) {
            briefing.warnings.push_back(
                "cannot compare the backup files of " + std::string(alpm_pkg_get_name(package)) +
                " with their recorded checksums: " + backups.error().message);
            continue;
        }
        for (const BackupEntry& backup : *backups) {
            const BackupCheck check = check_backup_file(root, backup);
            if (check.state == BackupState::unmodified)
                continue;
            if (check.state == BackupState::unreadable) {
                briefing.warnings.push_back("cannot compare " + check.path +
                                            " with its recorded checksum: " + check.reason);
                continue;
            }
            // What is neither unmodified nor unreadable gets here, so a state other than modified
            // is listed too, with the flag false.
            briefing.config_files.push_back({.path = check.path,
                                             .package = alpm_pkg_get_name(package),
                                             .modified = check.state == BackupState::modified});
        }
    }
}

// The advisories the pending upgrade fixes: a fix is in the repositories, and the update of
// the package brings it. A tracker that gives nothing is a warning.
void add_security(const Settings& settings, const AlpmHandle& handle,
                  UpgradeBriefingResponse& briefing)
{
    auto tracker = load_security_tracker(settings);
    if (!tracker) {
        briefing.warnings.push_back(std::move(tracker.error().message));
        return;
    }
    for (auto& warning : tracker->warnings)
        briefing.warnings.push_back(std::move(warning));
    for (auto& advisory : find_advisories(handle, tracker->groups).advisories) {
        if (advisory.state != k_state_update_available || !advisory.fixed)
            continue;
        // The advisory's fix must be covered by the version this upgrade installs. With a fix in
        // 1.2-2, an update to 1.2-1 isn't listed and one to 1.2-2 is.
        const auto update =
            std::ranges::find(briefing.updates, advisory.package, &UpdateInfo::name);
        if (update != briefing.updates.end() && vercmp(update->new_version, *advisory.fixed) >= 0)
            briefing.security.push_back(std::move(advisory));
    }
}

std::vector<std::string> hook_dirs_of(const AlpmHandle& handle)
{
    return strings_of(alpm_option_get_hookdirs(handle.get()));
}

} // namespace

// The result follows the order of names, not the order in the text, and holds each entry of names
// at most once however often the text repeats it.
std::vector<std::string> mentioned_names(std::string_view text,
                                         const std::vector<std::string>& names)
{
    std::vector<std::string> found;
    for (const auto& name : names)
        if (mentions(text, name))
            found.push_back(name);
    return found;
}

// The updates are moved into the briefing first, because the steps after that read them from
// there. Each step appends to the shared warnings, so their order follows the order of the calls.
Result<UpgradeBriefingResponse> upgrade_briefing(const Settings& settings)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    auto updates = pending_updates(*handle);
    if (!updates)
        return std::unexpected(std::move(updates.error()));
    UpgradeBriefingResponse briefing{.updates = std::move(updates->updates),
                                     .warnings = std::move(updates->warnings)};
    // These are the installed packages, looked up in the local database. An update without an
    // installed package of that name is skipped. The pointers belong to the handle, which must
    // outlive their use.
    std::vector<alpm_pkg_t*> upgraded;
    for (const auto& update : briefing.updates)
        if (alpm_pkg_t* package = alpm_db_get_pkg(handle->local_db(), update.name.c_str()))
            upgraded.push_back(package);

    add_news(settings, *handle, briefing);
    // Only a flag is set; the order of the updates stays as it was.
    briefing.keyring_first = std::ranges::any_of(briefing.updates, [](const UpdateInfo& update) {
        return update.name == k_keyring_package;
    });
    briefing.reboot = reboot_reasons_for_updates(*handle, briefing.updates);
    add_config_files(*handle, upgraded, briefing);
    HookSet hooks = read_hooks(hook_dirs_of(*handle));
    briefing.hooks = hooks_for_upgrade(handle->get(), hooks, upgraded);
    // This assignment replaces the list, so it must come before the loop that appends the hooks
    // pacman would refuse.
    briefing.blockers = unreadable_hooks(handle->get(), hooks);
    for (auto& blocker : hooks_the_next_pacman_refuses(handle->get(), hooks))
        briefing.blockers.push_back(std::move(blocker));
    add_security(settings, *handle, briefing);
    return briefing;
}

Result<> run_upgrade_briefing(const Operands& /*operands*/)
{
    return with_settings(
        [](const Settings& settings) { return write_document(upgrade_briefing(settings)); });
}

// A handle that can't be opened is returned as the command's error, before anything is written.
Result<> run_list_pacnew(const Operands& /*operands*/)
{
    return with_settings([](const Settings& settings) -> Result<> {
        auto handle = open_system_handle(settings, Release::at_exit);
        if (!handle)
            return std::unexpected(std::move(handle.error()));
        return write_document(list_pacnew_files(*handle));
    });
}

Result<> run_reboot_needed(const Operands& /*operands*/)
{
    return with_settings([](const Settings& settings) -> Result<> {
        auto handle = open_system_handle(settings, Release::at_exit);
        if (!handle)
            return std::unexpected(std::move(handle.error()));
        return write_document(reboot_needed(*handle));
    });
}

} // namespace larkspur
