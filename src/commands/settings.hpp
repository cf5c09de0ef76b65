#pragma once

// The back end's own settings: show them, and add a name to or remove one from the ignored
// packages. The two changes write the settings file back and reply with the settings after it.

#include "config/settings_file.hpp"
#include "core/error.hpp"

#include <filesystem>
#include <string_view>

namespace larkspur {

// A name for the ignored list: pacman's package-name characters (letters, digits, @ . _ + -)
// and the glob characters IgnorePkg understands (* ? [ ] !), at most 256 bytes.
Result<> validate_ignored_name(std::string_view name);

Result<> show_settings(const Settings& settings);
// Adds `name` unless the list has it already; then nothing is written.
Result<> add_ignored_package(const std::filesystem::path& settings_file, std::string_view name);
// Removes `name`; a name that is not in the list changes nothing and is not an error.
Result<> remove_ignored_package(const std::filesystem::path& settings_file, std::string_view name);

} // namespace larkspur
