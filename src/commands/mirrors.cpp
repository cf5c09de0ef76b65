/*
 * Turns two sources of mirrors into response records: the local mirror list file and a JSON status
 * document fetched over HTTP. For the file, parse_mirror_list walks the text line by line through
 * classify and carries a comment down to the entry right below it. For the service,
 * parse_mirror_status reads the fetched rows into ApiMirror records, counting those it skips, and
 * to_mirror_status gives each the form of the response. Failures travel back as Result errors with
 * the path or address added.
 */
#include "mirrors.hpp"

#include "core/file_io.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "protocol/output.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace larkspur {

namespace {

// Takes off any mix of '#', spaces and tabs, so "## # Germany" gives "Germany". A line of nothing
// else gives an empty view, which classify relies on to drop it.
std::string_view without_leading_hashes(std::string_view line)
{
    const auto start = line.find_first_not_of("# \t");
    return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

// The URL of a `Server = URL` line (leading white space already gone), or nothing.
std::optional<std::string_view> server_url(std::string_view line)
{
    constexpr std::string_view k_key = "Server";
    // Only the start is compared here; the '=' test below turns away longer words, so "Servers in
    // Europe" is no entry.
    if (!line.starts_with(k_key))
        return std::nullopt;
    std::string_view rest = line.substr(k_key.size());
    // find_first_not_of gives npos for a blank rest, and remove_prefix beyond the end is
    // undefined, hence the cap at the size.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!rest.starts_with('='))
        return std::nullopt;
    rest.remove_prefix(1);
    // A '#' ends the URL: " u/$repo # fast" becomes "u/$repo". Without one, find gives npos and
    // substr keeps the whole rest.
    rest = trim(rest.substr(0, rest.find('#')));
    if (rest.empty())
        return std::nullopt;
    return rest;
}

// `text` is a view into the line given to classify, so it must not outlive the buffer that line
// came from.
struct MirrorLine {
    enum class Kind { entry, comment, other } kind = Kind::other;
    bool enabled = false;
    std::string_view text; // the URL of an entry, the text of a comment
};

MirrorLine classify(std::string_view raw)
{
    const std::string_view line = trim(raw);
    if (line.empty())
        return {};
    if (auto url = server_url(line))
        return {.kind = MirrorLine::Kind::entry, .enabled = true, .text = *url};
    if (!line.starts_with('#'))
        return {};
    // The same server_url test tells a disabled entry from prose: "#Server = u" is an entry, "#
    // Server list" is a comment.
    const std::string_view body = without_leading_hashes(line);
    if (auto url = server_url(body))
        return {.kind = MirrorLine::Kind::entry, .enabled = false, .text = *url};
    if (body.empty())
        return {}; // a rule of '#'s says nothing
    return {.kind = MirrorLine::Kind::comment, .text = trim(body)};
}

// One odd member is left absent and does not cost the whole row. There is no general definition: a
// type without a specialisation below does not build.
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
    // A value above INT64_MAX stays absent, as the cast would turn it into a negative number. A
    // number written with a fraction, such as 3600.0, is a double and is left absent too.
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
    // Whole numbers count too: a score written as 1 is read as 1.0.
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
    // The one member a row can't do without. Only its type is tested, so an empty string still
    // passes.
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

MirrorListResponse parse_mirror_list(std::string_view text)
{
    MirrorListResponse response;
    std::optional<std::string_view> comment_above;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const MirrorLine line = classify(text.substr(0, end));
        // Steps past the newline too; a last line without one takes all that is left, which ends
        // the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        if (line.kind == MirrorLine::Kind::entry) {
            response.mirrors.push_back(MirrorEntry{
                .url = std::string(line.text),
                .enabled = line.enabled,
                .comment =
                    comment_above ? std::optional<std::string>(*comment_above) : std::nullopt,
            });
        }
        // Set after the entry is stored, so a comment reaches only the line directly below it.
        // With "# Germany", "Server = a", "Server = b" on three lines, a gets "Germany" and b gets
        // nothing; a blank line in between drops the comment, and of two comments in a row the
        // lower one counts.
        comment_above = line.kind == MirrorLine::Kind::comment
                            ? std::optional<std::string_view>(line.text)
                            : std::nullopt;
    }
    response.enabled_count = static_cast<std::size_t>(std::ranges::count_if(
        response.mirrors, [](const MirrorEntry& entry) { return entry.enabled; }));
    return response;
}

Result<ApiMirrorRows> parse_mirror_status(std::string_view document)
{
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(document, ec);
    if (ec)
        return fail("invalid JSON: " + ec.message());
    const auto* object = parsed.if_object();
    // A root that is no object leaves `urls` null, so it shares the error below with a missing or
    // mistyped list.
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
    auto text = read_file(settings.mirrorlist, k_max_mirror_list_bytes);
    if (!text)
        return std::unexpected(
            errno_error("reading mirror list '" + settings.mirrorlist + "'", text.error()));
    // The response holds its own strings, so it may outlive the text read here.
    return parse_mirror_list(*text);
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
    // Skipped rows don't fail the command; the usable ones are still returned, with one warning
    // for them all.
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
