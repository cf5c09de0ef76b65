#include "commands/settings.hpp"

#include "core/package_name.hpp"
#include "protocol/output.hpp"

namespace larkspur {

namespace {

constexpr std::size_t k_max_name_bytes = 256;

// A package name's characters, and the glob characters IgnorePkg understands.
bool is_name_character(char c)
{
    return is_package_name_character(c) || std::string_view("*?[]!").find(c) != std::string_view::npos;
}

} // namespace

Result<> validate_ignored_name(std::string_view name)
{
    if (name.empty())
        return fail("package name must not be empty");
    if (name.size() > k_max_name_bytes)
        return fail("package name is too long (at most 256 bytes)");
    for (char c : name)
        if (!is_name_character(c))
            return fail("invalid package name '" + std::string(name) +
                        "': only letters, digits, @ . _ + - and the glob characters * ? [ ] ! "
                        "are allowed");
    return {};
}

Result<> show_settings(const Settings& settings)
{
    return write_document(settings);
}

Result<> add_ignored_package(const std::filesystem::path& settings_file, std::string_view name)
{
    if (auto valid = validate_ignored_name(name); !valid)
        return valid;
    auto settings =
        update_settings(settings_file, [&](Settings& config) { config.add_ignored(name); });
    if (!settings)
        return std::unexpected(std::move(settings.error()));
    return write_document(*settings);
}

Result<> remove_ignored_package(const std::filesystem::path& settings_file, std::string_view name)
{
    auto settings =
        update_settings(settings_file, [&](Settings& config) { config.remove_ignored(name); });
    if (!settings)
        return std::unexpected(std::move(settings.error()));
    return write_document(*settings);
}

} // namespace larkspur
