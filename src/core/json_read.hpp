#pragma once

// Reading typed values out of parsed JSON documents (the settings file, the scheduled-run
// log), with the same words for the same mistakes everywhere.

#include "core/error.hpp"

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace larkspur::json {

// "expected a string"
Result<> read_value(const boost::json::value& value, std::string& out);

// "expected a list of strings"; `out` is replaced.
Result<> read_value(const boost::json::value& value, std::vector<std::string>& out);

// "expected true or false"
Result<> read_value(const boost::json::value& value, bool& out);

// "expected an integer", or "integer out of range" past a signed 64-bit integer.
Result<> read_value(const boost::json::value& value, std::int64_t& out);

// "expected a count": an integer of at least 0.
Result<> read_value(const boost::json::value& value, std::size_t& out);

// "expected a string or null"; null is no string.
Result<> read_value(const boost::json::value& value, std::optional<std::string>& out);

// Lenient readers for the documents of outside services (the mirror status service): the
// member `key` of `row` when it is there with that type; nothing when it is missing, null or of
// another type. An integer is a signed 64-bit one, or an unsigned one within its range.
std::optional<std::string> string_member(const boost::json::object& row, std::string_view key);
std::optional<std::int64_t> integer_member(const boost::json::object& row, std::string_view key);
std::optional<double> number_member(const boost::json::object& row, std::string_view key);
std::optional<bool> flag_member(const boost::json::object& row, std::string_view key);

// Which keys of a described record a document may leave out.
enum class MissingKeys {
    allowed,       // any: the member keeps its value
    only_optional, // only those of std::optional and list members; the others are required
};

namespace detail {

template <class T> struct may_be_absent : std::false_type {
};
template <class T> struct may_be_absent<std::optional<T>> : std::true_type {
};
template <class T> struct may_be_absent<std::vector<T>> : std::true_type {
};

} // namespace detail

// Reads the public members of the described `out` from the keys of their names with
// read_value, in the order of the description, and stops at the first mistake: "key 'NAME' is
// missing", or "key 'NAME': " and read_value's words. Keys the record does not have are
// ignored.
template <class T>
Result<> read_described(const boost::json::object& object, T& out, MissingKeys missing)
{
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    Result<> outcome;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        if (!outcome)
            return;
        auto& field = out.*member.pointer;
        const auto* value = object.if_contains(member.name);
        if (value == nullptr) {
            if (missing == MissingKeys::only_optional &&
                !detail::may_be_absent<std::remove_cvref_t<decltype(field)>>::value)
                outcome = fail(std::string("key '") + member.name + "' is missing");
            return;
        }
        if (auto read = read_value(*value, field); !read)
            outcome = std::unexpected(
                std::move(read.error()).with_context(std::string("key '") + member.name + "'"));
    });
    return outcome;
}

} // namespace larkspur::json
