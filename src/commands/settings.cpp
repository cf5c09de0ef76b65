/*
 * Answers the settings commands: a change reads its operand first, then edits the file
 * settings_path() names through update_settings, and hands the outcome to write_document.
 */
#include "settings.hpp"

#include "protocol/output.hpp"

namespace larkspur {

Result<Settings> add_ignored_package(const std::filesystem::path& settings_file,
                                     std::string_view name)
{
    // Checked before update_settings is called, so a refused name returns its error with the
    // settings file untouched.
    if (auto valid = check_ignore_pattern(name); !valid)
        return std::unexpected(std::move(valid.error()));
    return update_settings(settings_file, [&](Settings& config) { config.add_ignored(name); });
}

Result<Settings> remove_ignored_package(const std::filesystem::path& settings_file,
                                        std::string_view name)
{
    // The name is not checked against check_ignore_pattern, so an entry that check would refuse
    // can still be taken off the list.
    return update_settings(settings_file, [&](Settings& config) { config.remove_ignored(name); });
}

Result<> run_settings(const Operands& /*operands*/)
{
    return with_settings([](const Settings& settings) { return write_document(settings); });
}

Result<> run_add_ignored(const Operands& operands)
{
    auto name = operands.required_text(2, "package name");
    if (!name)
        return std::unexpected(std::move(name.error()));
    return write_document(add_ignored_package(settings_path(), *name));
}

Result<> run_remove_ignored(const Operands& operands)
{
    auto name = operands.required_text(2, "package name");
    if (!name)
        return std::unexpected(std::move(name.error()));
    return write_document(remove_ignored_package(settings_path(), *name));
}

} // namespace larkspur
