#pragma once

// The one rule for package names and the one way to split "NAME-PKGVER-PKGREL".

#include <optional>
#include <string_view>

namespace larkspur {

// makepkg's characters of a package name: letters, digits and @ . _ + -.
bool is_package_name_character(char c);

// Not empty, and only is_package_name_character.
bool is_package_name(std::string_view name);

struct NameVersion {
    std::string_view name;
    std::string_view version; // "[epoch:]pkgver-pkgrel"
};

// "NAME-PKGVER-PKGREL" split at its last two dashes, as libalpm splits a database entry's name:
// the name may hold dashes, the version and release cannot. Nothing when a part is empty.
std::optional<NameVersion> split_name_version(std::string_view text);

} // namespace larkspur
