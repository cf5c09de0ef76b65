/*
 * Turns a JSON object into an AppConfig by walking the struct's described members and looking each
 * one up in the document. The member's type picks the read_value overload, so a new setting needs
 * a described member and, for a new type, an overload. Keys that match no member are ignored.
 */
#include "config.hpp"

#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace larkspur {

namespace {

Result<> read_value(const boost::json::value& value, std::string& out)
{
    if (!value.is_string())
        return fail("expected a string");
    out = value.as_string().c_str();
    return {};
}

Result<> read_value(const boost::json::value& value, std::int64_t& out)
{
    // Boost.JSON stores an integer as uint64 only when it exceeds INT64_MAX, and 20.0 as a double,
    // which is refused here.
    if (!value.is_int64() && !value.is_uint64())
        return fail("expected an integer");
    if (value.is_uint64() && value.as_uint64() > static_cast<std::uint64_t>(INT64_MAX))
        return fail("integer out of range");
    out = value.is_int64() ? value.as_int64() : static_cast<std::int64_t>(value.as_uint64());
    return {};
}

Result<> read_value(const boost::json::value& value, std::vector<std::string>& out)
{
    if (!value.is_array())
        return fail("expected a list of strings");
    // A list in the file replaces the default list rather than adding to it.
    out.clear();
    for (const auto& item : value.as_array()) {
        if (!item.is_string())
            return fail("expected a list of strings");
        out.emplace_back(item.as_string().c_str());
    }
    return {};
}

} // namespace

std::filesystem::path settings_path()
{
    const char* path = std::getenv("LARKSPUR_CONFIG");
    if (path != nullptr && *path != '\0')
        return path;
    return k_default_settings_path;
}

Result<AppConfig> load_settings(const std::filesystem::path& path)
{
    const std::string context = "reading settings file '" + path.string() + "'";
    AppConfig config;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (errno == ENOENT)
            return config;
        return std::unexpected(Error::failure(std::strerror(errno)).with_context(context));
    }
    std::stringstream contents;
    // An empty file yields empty text, which the parser rejects, so unlike a missing file it is an
    // error.
    contents << file.rdbuf();
    if (file.bad())
        return std::unexpected(Error::failure("read error").with_context(context));

    boost::system::error_code ec;
    const boost::json::value document = boost::json::parse(contents.str(), ec);
    if (ec)
        return std::unexpected(
            Error::failure("invalid JSON: " + ec.message()).with_context(context));
    if (!document.is_object())
        return std::unexpected(Error::failure("expected a JSON object").with_context(context));
    const auto& object = document.as_object();

    Result<> outcome;
    using Members = boost::describe::describe_members<AppConfig, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        // mp_for_each cannot be left early, so after the first error the remaining members are
        // skipped here and that error is the one reported.
        if (!outcome)
            return;
        const auto* value = object.if_contains(member.name);
        if (value == nullptr)
            return;
        auto read = read_value(*value, config.*member.pointer);
        if (!read)
            outcome = std::unexpected(
                std::move(read.error()).with_context(std::string("key '") + member.name + "'"));
    });
    if (!outcome)
        return std::unexpected(std::move(outcome.error()).with_context(context));
    return config;
}

} // namespace larkspur
