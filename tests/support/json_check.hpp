#pragma once

// Small readers for the documents the program prints, for tests that check a few fields of a
// large reply rather than the whole string.

#include <boost/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace larkspur::fixture {

inline boost::json::object parse_object(std::string_view text)
{
    return boost::json::parse(text).as_object();
}

// The string member `key` of every object in the array `list`.
inline std::vector<std::string> field_of_each(const boost::json::object& document,
                                              std::string_view list, std::string_view key)
{
    std::vector<std::string> out;
    for (const auto& item : document.at(list).as_array()) {
        const auto& value = item.as_object().at(key);
        out.push_back(value.is_null() ? "null" : std::string(value.as_string().c_str()));
    }
    return out;
}

// Splits text into its non-empty lines.
inline std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        if (!line.empty())
            out.emplace_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return out;
}

} // namespace larkspur::fixture
