#pragma once

// libalpm's packages and dependencies as the text the stream lines and messages show.

#include <alpm.h>

#include <string>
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

} // namespace larkspur
