#include "settings.hpp"

#include "core/package_name.hpp"
#include "protocol/output.hpp"

namespace larkspur {

namespace {

constexpr std::size_t k_max_name_bytes = 256;

// A package name's characters, and the glob characters IgnorePkg understands.
bool is_name_character(char c)
{
    return is_package_name_character(c) ||
           std::string_view("*?[]!").find(c) != std::string_view::npos;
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

Result<Settings> add_ignored_package(const std::filesystem::path& settings_file,
                                     std::string_view name)
{
    if (auto valid = validate_ignored_name(name); !valid)
        return std::unexpected(std::move(valid.error()));
    return update_settings(settings_file, [&](Settings& config) { config.add_ignored(name); });
}

Result<Settings> remove_ignored_package(const std::filesystem::path& settings_file,
                                        std::string_view name)
{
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
