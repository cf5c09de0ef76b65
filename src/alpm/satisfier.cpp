#include "alpm/satisfier.hpp"

#include <cstdlib>
#include <memory>

namespace larkspur {

bool satisfies(alpm_pkg_t* package, alpm_depend_t* dependency)
{
    const std::unique_ptr<char, decltype(&std::free)> text(alpm_dep_compute_string(dependency),
                                                           &std::free);
    if (text == nullptr)
        return false;
    alpm_list_t only{};
    only.data = package;
    only.prev = &only;
    return alpm_find_satisfier(&only, text.get()) != nullptr;
}

} // namespace larkspur
