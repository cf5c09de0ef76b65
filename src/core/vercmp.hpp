#pragma once

// Version order and dependency names exactly as libalpm computes them, for the code that
// answers from our own records without a libalpm handle.

#include <string_view>

namespace larkspur {

// alpm_pkg_vercmp: [epoch:]version[-release], each part compared by rpmvercmp's rules. Below 0
// when `a` is older, 0 when the same, above 0 when newer.
int vercmp(std::string_view a, std::string_view b);

// The bare name of a dependency line ("glibc>=2.38", "python: for the scripts"), cut where
// alpm_dep_from_string cuts it.
std::string_view dependency_name(std::string_view line);

} // namespace larkspur
