/*
 * Turns libalpm's packages, lists and dependencies into strings of their own, so that the results
 * outlive the handle they came from; lists are followed by their next links, and a null list gives
 * an empty vector.
 */
#include "alpm/package_text.hpp"

#include <cstdlib>
#include <memory>

namespace larkspur {

std::string name_of(alpm_pkg_t* package)
{
    const char* name = package != nullptr ? alpm_pkg_get_name(package) : nullptr;
    return name != nullptr ? name : "";
}

std::vector<std::string> names_of(alpm_list_t* packages)
{
    std::vector<std::string> names;
    for (alpm_list_t* item = packages; item != nullptr; item = item->next)
        names.push_back(name_of(static_cast<alpm_pkg_t*>(item->data)));
    return names;
}

std::vector<std::string> strings_of(alpm_list_t* strings)
{
    std::vector<std::string> out;
    for (alpm_list_t* item = strings; item != nullptr; item = item->next)
        out.emplace_back(static_cast<const char*>(item->data));
    return out;
}

std::string dependency_text(alpm_depend_t* dependency)
{
    if (dependency == nullptr)
        return {};
    // libalpm allocates this text with malloc and leaves it to the caller, so free has to release
    // it; the result is copied out before that happens.
    std::unique_ptr<char, decltype(&std::free)> text(alpm_dep_compute_string(dependency),
                                                     &std::free);
    return text ? std::string(text.get()) : std::string();
}

std::string unsatisfied_dependency_text(std::string_view dependency, std::string_view target)
{
    return "unable to satisfy dependency '" + std::string(dependency) + "' required by " +
           std::string(target);
}

} // namespace larkspur
