#pragma once

// The back end's own settings file: JSON, indented, at $LARKSPUR_CONFIG or the default path.

#include "core/error.hpp"

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

struct Settings {
    std::vector<std::string> ignored_packages;
    std::string pacman_conf = "/etc/pacman.conf";
    std::string mirrorlist = "/etc/pacman.d/mirrorlist";
    std::string mirror_status_url = "https://archlinux.org/mirrors/status/json/";
    std::string news_url = "https://archlinux.org/feeds/news/";
    std::string security_tracker_url = "https://security.archlinux.org/all.json";
    std::string scheduled_log = "/var/log/larkspur-backend/scheduled-runs.jsonl";
    std::string pacman_key = "/usr/bin/pacman-key";
    std::int64_t http_timeout_seconds = 20;
    std::int64_t keyring_watchdog_seconds = 600;
    std::int64_t keyring_refresh_timeout_seconds = 300;
    std::string query_index = "on"; // "off": the queries read the databases every time
    // How far behind the newest mirror a mirror may have synced and still count as current.
    std::int64_t mirror_max_behind_hours = 6;
    std::string aur_url = "https://aur.archlinux.org";
    // The Arch Linux Archive's package tree: packages/<first letter>/<name>/<file>.
    std::string archive_url = "https://archive.archlinux.org/packages/";

    // Adds `package` at the end of ignored_packages unless it is there already. Gives whether
    // the list changed.
    bool add_ignored(std::string_view package);
    // Removes the first entry equal to `package`, keeping the order of the others; a name that
    // is not in the list leaves it as it was. Gives whether the list changed.
    bool remove_ignored(std::string_view package);
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (ignored_packages, pacman_conf, mirrorlist, mirror_status_url, news_url,
                       security_tracker_url, scheduled_log, pacman_key, http_timeout_seconds,
                       keyring_watchdog_seconds, keyring_refresh_timeout_seconds, query_index,
                       mirror_max_behind_hours, aur_url, archive_url))

inline constexpr const char* k_default_settings_path = "/etc/larkspur-backend/settings.json";

// The most that is read of the settings file and of the mirror list it names: far above any
// real one, and a bound on what a device or a runaway file there costs ("File too large").
inline constexpr std::size_t k_max_settings_bytes = std::size_t{1} << 20;
inline constexpr std::size_t k_max_mirror_list_bytes = std::size_t{16} << 20;

// $LARKSPUR_CONFIG when set and not empty, else the default path.
std::filesystem::path settings_path();

// Reads the settings file. A missing file gives all defaults; a key that is missing keeps its
// default. Unreadable files, invalid JSON and values of the wrong type are errors that name
// the file and the key. A time out of the range the commands can work with is an error in the
// words the command using it gives: "setting 'keyring_watchdog_seconds' must be between 1 and
// 31536000 seconds, not 0".
Result<Settings> load_settings(const std::filesystem::path& path);

// Loads the settings of this run (settings_path()) and calls `command` with them. A command
// reads them after its operands are checked, so that a usage error is reported as one whatever
// the settings file holds.
template <class Command> auto with_settings(Command command) -> decltype(command(Settings{}))
{
    auto settings = load_settings(settings_path());
    if (!settings)
        return std::unexpected(std::move(settings.error()));
    return command(*settings);
}

// Reads the settings file, lets `change` edit the settings and, when that changed any of them,
// writes the file back; gives the settings after the change. The whole of it runs under an
// exclusive lock on the file's directory, so concurrent changes apply one after the other. The
// file is replaced atomically (a temporary file in the same directory, flushed, renamed over
// it), keeping its mode, owner and every key this program does not know; a new file is 0644,
// and a missing directory is created. A file that load_settings cannot read is an error and is
// left as it was; a time out of range is not, so that such a file can still be changed.
Result<Settings> update_settings(const std::filesystem::path& path,
                                 const std::function<void(Settings&)>& change);

// The settings file's text for `document`: indented by four spaces, one member per line, ending
// in a line feed.
std::string indented_json(const boost::json::value& document);

} // namespace larkspur
