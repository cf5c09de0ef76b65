#pragma once

// libalpm's packages and dependencies as the text the stream lines and messages show.

#include <alpm.h>

#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// The package's name; empty for no package.
std::string name_of(alpm_pkg_t* package);

// The names of a list of packages, in its order.
std::vector<std::string> names_of(alpm_list_t* packages);

// The texts of a list of strings (directories, licenses, patterns), in its order.
std::vector<std::string> strings_of(alpm_list_t* strings);

// "name>=version" as libalpm writes a dependency; empty for none.
std::string dependency_text(alpm_depend_t* dependency);

// "unable to satisfy dependency 'DEPENDENCY' required by TARGET", as pacman says that nothing
// satisfies a dependency of a package.
std::string unsatisfied_dependency_text(std::string_view dependency, std::string_view target);

} // namespace larkspur
