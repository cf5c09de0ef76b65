#pragma once

// The back end's own settings file: JSON, indented, at $LARKSPUR_CONFIG or the default path.

#include "error.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace larkspur {

struct AppConfig {
    std::vector<std::string> ignored_packages;
    std::string pacman_conf = "/etc/pacman.conf";
    std::string mirrorlist = "/etc/pacman.d/mirrorlist";
    std::string mirror_status_url = "https://archlinux.org/mirrors/status/json/";
    std::string news_url = "https://archlinux.org/feeds/news/";
    std::string scheduled_log = "/var/log/larkspur-backend/scheduled-runs.jsonl";
    std::string pacman_key = "/usr/bin/pacman-key";
    std::int64_t http_timeout_seconds = 20;
    std::int64_t keyring_watchdog_seconds = 600;
    std::int64_t keyring_refresh_timeout_seconds = 300;
};
BOOST_DESCRIBE_STRUCT(AppConfig, (),
                      (ignored_packages, pacman_conf, mirrorlist, mirror_status_url, news_url,
                       scheduled_log, pacman_key, http_timeout_seconds, keyring_watchdog_seconds,
                       keyring_refresh_timeout_seconds))

inline constexpr const char* k_default_settings_path = "/etc/larkspur-backend/settings.json";

// $LARKSPUR_CONFIG when set and not empty, else the default path.
std::filesystem::path settings_path();

// Reads the settings file. A missing file gives all defaults; a key that is missing keeps its
// default. Unreadable files, invalid JSON and values of the wrong type are errors that name
// the file and the key.
Result<AppConfig> load_settings(const std::filesystem::path& path);

} // namespace larkspur
