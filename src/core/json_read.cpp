/*
 * Turns parsed Boost.JSON values into C++ types in two ways. The read_value overloads are strict:
 * they check the kind first and return an error worded for the user, which read_described puts
 * behind the name of the key. The *_member functions look up a key themselves and answer nothing
 * for a missing or unsuitable value, so a caller cannot tell those cases apart.
 */
#include "core/json_read.hpp"

#include <cstdint>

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
    // Cleared only once the value is known to be a list. If a later item is not a string, `out` is
    // left with the items before it.
    out.clear();
    for (const auto& item : value.as_array()) {
        if (!item.is_string())
            return fail("expected a list of strings");
        out.emplace_back(item.as_string().c_str());
    }
    return {};
}

Result<> read_value(const boost::json::value& value, bool& out)
{
    if (!value.is_bool())
        return fail("expected true or false");
    out = value.as_bool();
    return {};
}

Result<> read_value(const boost::json::value& value, std::int64_t& out)
{
    // Boost.JSON keeps signed and unsigned integers as separate kinds, so both are accepted. A
    // number written as 3.0 is a double and is refused.
    if (!value.is_int64() && !value.is_uint64())
        return fail("expected an integer");
    // Checked before the cast below: 9223372036854775808, one past the largest signed value, would
    // otherwise turn negative.
    if (value.is_uint64() && value.as_uint64() > static_cast<std::uint64_t>(INT64_MAX))
        return fail("integer out of range");
    out = value.is_int64() ? value.as_int64() : static_cast<std::int64_t>(value.as_uint64());
    return {};
}

Result<> read_value(const boost::json::value& value, std::size_t& out)
{
    // A negative integer falls through to the error; a bare cast would make -1 a huge count.
    if (value.is_uint64())
        out = value.as_uint64();
    else if (value.is_int64() && value.as_int64() >= 0)
        out = static_cast<std::size_t>(value.as_int64());
    else
        return fail("expected a count");
    return {};
}

Result<> read_value(const boost::json::value& value, std::optional<std::string>& out)
{
    // Null is tested first, as it is a valid value here and empties `out`.
    if (value.is_null()) {
        out.reset();
        return {};
    }
    if (!value.is_string())
        return fail("expected a string or null");
    out = value.as_string().c_str();
    return {};
}

std::optional<std::string> string_member(const boost::json::object& row, std::string_view key)
{
    const auto* value = row.if_contains(key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return std::string(value->as_string());
}

std::optional<std::int64_t> integer_member(const boost::json::object& row, std::string_view key)
{
    const auto* value = row.if_contains(key);
    if (value == nullptr)
        return std::nullopt;
    if (value->is_int64())
        return value->as_int64();
    if (value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value->as_uint64());
    return std::nullopt;
}

std::optional<double> number_member(const boost::json::object& row, std::string_view key)
{
    const auto* value = row.if_contains(key);
    if (value == nullptr || !value->is_number())
        return std::nullopt;
    // Integers are converted too, so 3 gives 3.0; beyond 2^53 a double cannot hold each integer
    // and the value is rounded.
    return value->to_number<double>();
}

std::optional<bool> flag_member(const boost::json::object& row, std::string_view key)
{
    const auto* value = row.if_contains(key);
    if (value == nullptr || !value->is_bool())
        return std::nullopt;
    return value->as_bool();
}

} // namespace larkspur::json
