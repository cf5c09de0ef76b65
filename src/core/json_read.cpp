#include "core/json_read.hpp"

namespace larkspur::json {

Result<> read_value(const boost::json::value& value, std::string& out)
{
    if (!value.is_string())
        return fail("expected a string");
    out = value.as_string().c_str();
    return {};
}

Result<> read_value(const boost::json::value& value, std::vector<std::string>& out)
{
    if (!value.is_array())
        return fail("expected a list of strings");
    out.clear();
    for (const auto& item : value.as_array()) {
        if (!item.is_string())
            return fail("expected a list of strings");
        out.emplace_back(item.as_string().c_str());
    }
    return {};
}

} // namespace larkspur::json
