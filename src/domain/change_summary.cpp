/*
 * Builds the message from two lists of names, each half made of a count, a colon and the names.
 */
#include "domain/change_summary.hpp"

#include "core/text.hpp"

namespace larkspur {

namespace {

// " a b c": each name after a space.
std::string names_text(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names)
        text += " " + name;
    return text;
}

} // namespace

std::string changes_text(const std::vector<std::string>& added,
                         const std::vector<std::string>& removed)
{
    std::string text;
    if (!added.empty())
        text =
            "installed " + count_of(added.size(), "package", "packages") + ":" + names_text(added);
    // The separator depends on the text so far: with nothing installed the message starts at
    // "removed", without a leading "; ".
    if (!removed.empty())
        text += (text.empty() ? "" : "; ") + std::string("removed ") +
                count_of(removed.size(), "package", "packages") + ":" + names_text(removed);
    return text;
}

} // namespace larkspur
