#pragma once

// The back end's own settings: show them, and add a name to or remove one from the ignored
// packages. The two changes write the settings file back and reply with the settings after it.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/operands.hpp"

#include <filesystem>
#include <string_view>

namespace larkspur {

// Both give the settings after the change.
// Adds `name` (which must pass check_ignore_pattern) unless the list has it already; then
// nothing is written.
Result<Settings> add_ignored_package(const std::filesystem::path& settings_file,
                                     std::string_view name);
// Removes `name`; a name that is not in the list changes nothing and is not an error.
Result<Settings> remove_ignored_package(const std::filesystem::path& settings_file,
                                        std::string_view name);

// settings
Result<> run_settings(const Operands& operands);
// add-ignored NAME
Result<> run_add_ignored(const Operands& operands);
// remove-ignored NAME
Result<> run_remove_ignored(const Operands& operands);

} // namespace larkspur
