#pragma once

// The one JSON writer of the program: every record in models.hpp is a described struct, and its
// JSON form follows the order of its BOOST_DESCRIBE_STRUCT line. Compact form only. A member's
// key is its name, less one trailing '_': that is how a record spells a key that is a C++
// keyword (`signed_` for "signed").

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace larkspur::json {

// An optional member that is left out of the object entirely while it is empty, where a plain
// std::optional is written as null.
template <class T> struct Omittable : std::optional<T> {
    using std::optional<T>::optional;
    using std::optional<T>::operator=;
};

// Appends `text` as a JSON string. Bytes that are not valid UTF-8 become U+FFFD, so that a
// package name or a log line from outside can never break the document.
void append_string(std::string& out, std::string_view text);

// `text` as append_string writes it between the quotes, except that quotes and backslashes stay
// as they are: one line, no control byte, valid UTF-8, for a person to read (standard error).
std::string printable_line(std::string_view text);

template <class T> void append(std::string& out, const T& value);

namespace detail {

template <class T> struct IsOptional : std::false_type {
};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {
};

template <class T> struct IsOmittable : std::false_type {
};
template <class T> struct IsOmittable<Omittable<T>> : std::true_type {
};

template <class T> struct IsVector : std::false_type {
};
template <class T> struct IsVector<std::vector<T>> : std::true_type {
};

void append_signed(std::string& out, std::int64_t value);
void append_unsigned(std::string& out, std::uint64_t value);
// The shortest text that reads back as `value`; null for a NaN or an infinity, which JSON lacks.
void append_double(std::string& out, double value);

constexpr std::string_view key_of(std::string_view member_name)
{
    if (member_name.ends_with('_'))
        member_name.remove_suffix(1);
    return member_name;
}

// Writes the members of a described struct, each preceded by a comma when `first` is false.
template <class T> void append_members(std::string& out, const T& value, bool first)
{
    // Inherited members come first, in the order of the base's own description.
    using Members = boost::describe::describe_members<T, boost::describe::mod_public |
                                                             boost::describe::mod_inherited>;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        const auto& field = value.*member.pointer;
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (IsOmittable<Field>::value) {
            if (!field.has_value())
                return;
        }
        if (!first)
            out.push_back(',');
        first = false;
        out.push_back('"');
        out.append(key_of(member.name));
        out.append("\":");
        if constexpr (IsOmittable<Field>::value)
            append(out, *field);
        else
            append(out, field);
    });
}

} // namespace detail

template <class T> void append(std::string& out, const T& value)
{
    if constexpr (std::is_same_v<T, bool>) {
        out.append(value ? "true" : "false");
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        detail::append_signed(out, value);
    } else if constexpr (std::is_integral_v<T>) {
        detail::append_unsigned(out, value);
    } else if constexpr (std::is_floating_point_v<T>) {
        detail::append_double(out, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        append_string(out, value);
    } else if constexpr (detail::IsOptional<T>::value) {
        if (value)
            append(out, *value);
        else
            out.append("null");
    } else if constexpr (detail::IsVector<T>::value) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out.push_back(',');
            first = false;
            append(out, item);
        }
        out.push_back(']');
    } else {
        static_assert(boost::describe::has_describe_members<T>::value,
                      "records written as JSON need a BOOST_DESCRIBE_STRUCT line");
        out.push_back('{');
        detail::append_members(out, value, true);
        out.push_back('}');
    }
}

template <class T> std::string to_json(const T& value)
{
    std::string out;
    out.reserve(256);
    append(out, value);
    return out;
}

} // namespace larkspur::json
