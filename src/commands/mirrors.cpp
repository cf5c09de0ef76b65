#include "mirrors.hpp"

#include "core/http.hpp"
#include "protocol/output.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace larkspur {

namespace {

template <class T> std::optional<T> member_as(const boost::json::object& row, std::string_view key);

template <>
std::optional<std::string> member_as<std::string>(const boost::json::object& row,
                                                  std::string_view key)
{
    const auto* value = row.if_contains(key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return std::string(value->as_string());
}

template <>
std::optional<std::int64_t> member_as<std::int64_t>(const boost::json::object& row,
                                                    std::string_view key)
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

template <>
std::optional<double> member_as<double>(const boost::json::object& row, std::string_view key)
{
    const auto* value = row.if_contains(key);
    if (value == nullptr || !value->is_number())
        return std::nullopt;
    return value->to_number<double>();
}

template <>
std::optional<bool> member_as<bool>(const boost::json::object& row, std::string_view key)
{
    const auto* value = row.if_contains(key);
    if (value == nullptr || !value->is_bool())
        return std::nullopt;
    return value->as_bool();
}

std::optional<ApiMirror> api_mirror_of(const boost::json::value& value)
{
    const auto* row = value.if_object();
    if (row == nullptr)
        return std::nullopt;
    auto url = member_as<std::string>(*row, "url");
    if (!url)
        return std::nullopt;
    return ApiMirror{
        .url = std::move(*url),
        .country = member_as<std::string>(*row, "country"),
        .country_code = member_as<std::string>(*row, "country_code"),
        .last_sync = member_as<std::string>(*row, "last_sync"),
        .delay = member_as<std::int64_t>(*row, "delay"),
        .score = member_as<double>(*row, "score"),
        .completion_pct = member_as<double>(*row, "completion_pct"),
        .active = member_as<bool>(*row, "active"),
        .ipv4 = member_as<bool>(*row, "ipv4"),
        .ipv6 = member_as<bool>(*row, "ipv6"),
    };
}

std::string skipped_warning(std::size_t skipped)
{
    return "skipped " + std::to_string(skipped) +
           (skipped == 1 ? " mirror row without a url" : " mirror rows without a url");
}

} // namespace

Result<ApiMirrorRows> parse_mirror_status(std::string_view document)
{
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(document, ec);
    if (ec)
        return fail("invalid JSON: " + ec.message());
    const auto* object = parsed.if_object();
    const auto* urls = object != nullptr ? object->if_contains("urls") : nullptr;
    if (urls == nullptr || !urls->is_array())
        return fail("expected an object with a 'urls' list");

    ApiMirrorRows result;
    result.rows.reserve(urls->as_array().size());
    for (const auto& value : urls->as_array()) {
        if (auto row = api_mirror_of(value))
            result.rows.push_back(std::move(*row));
        else
            ++result.skipped;
    }
    return result;
}

MirrorStatus to_mirror_status(const ApiMirror& row)
{
    return MirrorStatus{
        .url = row.url,
        .country = row.country,
        .country_code = row.country_code,
        .last_sync = row.last_sync,
        .delay = row.delay,
        .score = row.score,
        .completion_pct = row.completion_pct,
        .active = row.active.value_or(false),
        .ipv4 = row.ipv4.value_or(false),
        .ipv6 = row.ipv6.value_or(false),
    };
}

Result<MirrorListResponse> mirror_list(const Settings& settings)
{
    return read_mirror_list(settings);
}

Result<MirrorStatusResponse> mirror_status(const Settings& settings)
{
    auto body = http_get(
        {.url = settings.mirror_status_url, .timeout_seconds = settings.http_timeout_seconds});
    if (!body)
        return std::unexpected(std::move(body.error())
                                   .with_context("fetching the mirror status from '" +
                                                 settings.mirror_status_url + "'"));
    auto rows = parse_mirror_status(*body);
    if (!rows)
        return std::unexpected(std::move(rows.error())
                                   .with_context("reading the mirror status document from '" +
                                                 settings.mirror_status_url + "'"));
    MirrorStatusResponse response;
    response.mirrors.reserve(rows->rows.size());
    std::ranges::transform(rows->rows, std::back_inserter(response.mirrors), to_mirror_status);
    if (rows->skipped > 0)
        response.warnings.push_back(skipped_warning(rows->skipped));
    return response;
}

Result<> run_list_mirrors(const Operands& /*operands*/)
{
    return with_settings(
        [](const Settings& settings) { return write_document(mirror_list(settings)); });
}

Result<> run_mirror_status(const Operands& /*operands*/)
{
    return with_settings(
        [](const Settings& settings) { return write_document(mirror_status(settings)); });
}

} // namespace larkspur
