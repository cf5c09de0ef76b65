/*
 * Reads the status service's rows, drops the mirrors whose own facts rule them out, and ranks the
 * rest by how fast they deliver their core database. Rows go through the filters into https and
 * http groups, are sorted by score and downloaded together; the results are then judged in two
 * passes, the first finding the reference size and the second applying it. Candidates and
 * downloads are paired by index, so the candidate order must stay fixed from building the request
 * to the end of the second pass. A mirror dropped after the protocol and country tests is listed
 * with a reason.
 */
#include "domain/mirror_ranking.hpp"

#include "core/http_measure.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

namespace larkspur {

namespace {

// At most this many downloads at a time: enough to measure a country's mirrors within the
// default ten seconds, few enough not to crowd the line being measured.
constexpr std::size_t k_parallel_downloads = 8;
// A mirror gets at least this long for its database; fewer mirrors are measured when the time
// limit would give each less.
constexpr double k_min_share_seconds = 2.0;
// A core database is a few hundred KiB; anything far larger is not one.
constexpr std::size_t k_max_database_bytes = std::size_t{16} << 20;
// A mirror's database may differ in size from the newest mirror's by this share.
constexpr double k_size_tolerance = 0.10;

bool same_ascii_word(std::string_view a, std::string_view b)
{
    // Ranges of different length are unequal, so a country code never matches as the beginning of
    // a name. The casts matter because tolower is undefined for negative char values.
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string number_text(double value, const char* format)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string hours_text(std::int64_t seconds)
{
    // One decimal place: 27000 seconds become "7.5 hours".
    return number_text(static_cast<double>(seconds) / 3600.0, "%.1f") + " hours";
}

std::string database_url(const RankedMirror& mirror, std::string_view architecture)
{
    return with_trailing_slash(mirror.url) + "core/os/" + std::string(architecture) + "/core.db";
}

bool is_gzip(std::string_view head)
{
    // The two bytes are the gzip magic number; the size test comes first so that a shorter head is
    // not read past its end.
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f &&
           static_cast<unsigned char>(head[1]) == 0x8b;
}

// Why a download does not count, or nothing when it does (the size is checked later, against
// the newest mirror's).
std::optional<std::string> download_fault(const TimedDownload& download)
{
    using Outcome = TimedDownload::Outcome;
    // The switch has no default, so a compiler can warn when an outcome is added; the return after
    // it covers a value outside the enumerators.
    switch (download.outcome) {
    case Outcome::done:
        if (download.status != 200)
            return "HTTP status " + std::to_string(download.status);
        if (!is_gzip(download.head))
            return std::string("not a gzip database");
        return std::nullopt;
    case Outcome::not_started: return std::string("not measured: the time limit was used up");
    case Outcome::timed_out: return "timeout after " + number_text(download.seconds, "%.1f") + " s";
    case Outcome::too_large:
        return "the database is larger than " + std::to_string(k_max_database_bytes >> 20) + " MiB";
    case Outcome::tls_failed: return "TLS error: " + download.error;
    case Outcome::failed: return download.error;
    }
    return std::string("unknown failure");
}

} // namespace

std::optional<std::int64_t> parse_utc_time(std::string_view text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    const std::string copy(text);
    // %n is not counted among the six conversions. Requiring 19 consumed characters insists on the
    // full width, so "2027-1-4T05:12:33Z" is refused, and it guarantees that the substr(19) below
    // stays in range.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                    &second, &consumed) != 6 ||
        consumed != 19)
        return std::nullopt;
    std::string_view rest = text.substr(19);
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        // For ".123Z" this is 3, leaving "Z". Zero means that no digit follows the point. The
        // fraction is dropped, not rounded.
        const auto digits = rest.find_first_not_of("0123456789");
        if (digits == 0)
            return std::nullopt;
        rest.remove_prefix(digits == std::string_view::npos ? rest.size() : digits);
    }
    if (rest != "Z" && rest != "+00:00")
        return std::nullopt;
    // Second 60 is let through because a leap second is written that way; timegm carries it into
    // the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
    return static_cast<std::int64_t>(::timegm(&parts));
}

std::string server_of(std::string_view url)
{
    return with_trailing_slash(std::string(url)) + "$repo/os/$arch";
}

Result<StatusRows> read_status_rows(std::string_view document)
{
    boost::system::error_code ec;
    // With the error code overload, malformed text is reported through `ec` instead of an
    // exception.
    const boost::json::value parsed = boost::json::parse(document, ec);
    if (ec)
        return fail("invalid JSON: " + ec.message());
    const auto* object = parsed.if_object();
    const auto* urls = object != nullptr ? object->if_contains("urls") : nullptr;
    if (urls == nullptr || !urls->is_array())
        return fail("expected an object with a 'urls' list");
    StatusRows result;
    for (const auto& value : urls->as_array()) {
        const auto* row = value.if_object();
        // A row that is not an object has no url either and is counted the same way, so one odd
        // row does not fail the document.
        auto url = row != nullptr ? json::string_member(*row, "url") : std::nullopt;
        if (!url) {
            ++result.without_url;
            continue;
        }
        // Missing flags become false and a missing protocol the empty string, so such a row fails
        // the filters in rank_mirrors. The numbers and times stay empty instead, which lets the
        // skip reason tell "absent" from "too low".
        result.rows.push_back(RankedMirror{
            .url = std::move(*url),
            .protocol = json::string_member(*row, "protocol").value_or(""),
            .last_sync = json::string_member(*row, "last_sync"),
            .completion_pct = json::number_member(*row, "completion_pct"),
            .delay = json::integer_member(*row, "delay"),
            .duration_avg = json::number_member(*row, "duration_avg"),
            .duration_stddev = json::number_member(*row, "duration_stddev"),
            .score = json::number_member(*row, "score"),
            .active = json::flag_member(*row, "active").value_or(false),
            .country = json::string_member(*row, "country"),
            .country_code = json::string_member(*row, "country_code"),
            .isos = json::flag_member(*row, "isos").value_or(false),
            .ipv4 = json::flag_member(*row, "ipv4").value_or(false),
            .ipv6 = json::flag_member(*row, "ipv6").value_or(false),
            .details = json::string_member(*row, "details"),
        });
    }
    return result;
}

std::optional<std::int64_t> newest_sync(const std::vector<RankedMirror>& rows)
{
    std::optional<std::int64_t> newest;
    // Time stamps that do not parse are passed over; without a usable one among the active rows
    // the result is empty.
    for (const auto& row : rows)
        if (row.active && row.last_sync)
            if (const auto time = parse_utc_time(*row.last_sync);
                time && (!newest || *time > *newest))
                newest = time;
    return newest;
}

Result<RankedMirrorsResponse> rank_mirrors(std::vector<RankedMirror> rows,
                                           const RankingOptions& options)
{
    RankedMirrorsResponse response;
    // Taken over all rows before any filter, so a country's mirrors are held against the newest
    // mirror anywhere, not merely the newest in that country.
    const auto newest = newest_sync(rows);
    const std::int64_t max_behind = options.max_behind_hours * 3600;

    std::vector<RankedMirror> https;
    std::vector<RankedMirror> http;
    for (auto& row : rows) {
        // These first two tests drop a row without a skip entry: it was not looked at.
        if (row.protocol != "https" && row.protocol != "http")
            continue;
        if (options.country && !same_ascii_word(row.country.value_or(""), *options.country) &&
            !same_ascii_word(row.country_code.value_or(""), *options.country))
            continue;
        // Refers to the current row and copies its url, so it must be called before the row is
        // moved into one of the groups.
        const auto skip = [&](std::string reason) {
            response.skipped.push_back({.url = row.url, .reason = std::move(reason)});
        };
        if (!row.active) {
            skip("not active");
            continue;
        }
        // completion_pct is a fraction in spite of its name: 1.0 is complete, and 0.99 is skipped.
        if (!row.completion_pct || *row.completion_pct < 1.0) {
            skip(row.completion_pct
                     ? "incomplete: completion_pct " + number_text(*row.completion_pct, "%g")
                     : std::string("incomplete: no completion_pct"));
            continue;
        }
        const auto synced = row.last_sync ? parse_utc_time(*row.last_sync) : std::nullopt;
        if (!synced || !newest) {
            skip("no last sync");
            continue;
        }
        // The limit itself still passes: with 6 hours, a mirror 21600 seconds behind stays and one
        // 21601 seconds behind is skipped.
        if (*newest - *synced > max_behind) {
            skip("last synced " + hours_text(*newest - *synced) + " before the newest mirror");
            continue;
        }
        (row.protocol == "https" ? https : http).push_back(std::move(row));
    }
    // Plain http only where https alone cannot give as many mirrors as were asked for.
    if (https.size() >= options.count) {
        for (const auto& row : http)
            response.skipped.push_back(
                {.url = row.url, .reason = "http, with enough https mirrors"});
    } else {
        // Once admitted, http mirrors compete on equal terms, since the sort below looks at the
        // score alone.
        std::ranges::move(http, std::back_inserter(https));
    }
    std::vector<RankedMirror> candidates = std::move(https);
    // The service's own score (lower is better) picks which are measured when not all fit.
    std::ranges::stable_sort(candidates, [](const RankedMirror& a, const RankedMirror& b) {
        // Mirrors without a score go last. Two of them compare as equal, which keeps the ordering
        // valid and leaves them in the service's order.
        if (a.score.has_value() != b.score.has_value())
            return a.score.has_value();
        return a.score && *a.score < *b.score;
    });

    const double budget = static_cast<double>(options.max_seconds);
    // The time each download may take when all candidates share the parallel slots. With a 10
    // second budget, 20 candidates get 10 * 8 / 20 = 4 s each; 80 would get 1 s and are raised to
    // 2 s; 4 would get 20 s and are capped at 10 s. The max with 1 avoids dividing by zero when no
    // candidate is left.
    const double share = std::min(
        budget, std::max(budget * static_cast<double>(k_parallel_downloads) /
                             static_cast<double>(std::max<std::size_t>(candidates.size(), 1)),
                         k_min_share_seconds));
    TimedDownloads request{
        .parallel = k_parallel_downloads,
        .per_transfer = std::chrono::milliseconds(static_cast<std::int64_t>(share * 1000)),
        .deadline = std::chrono::milliseconds(options.max_seconds * 1000),
        .max_body_bytes = k_max_database_bytes,
    };
    // URLs are added in candidate order, which is what lets both loops below use the same index
    // for a candidate and its download.
    for (const auto& candidate : candidates)
        request.urls.push_back(database_url(candidate, options.architecture));
    auto downloads = download_timed(request);
    if (!downloads)
        return std::unexpected(std::move(downloads.error()));

    // The newest mirror that served a database sets the size the others must come near.
    std::optional<std::size_t> reference_size;
    std::optional<std::int64_t> reference_sync;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& download = (*downloads)[i];
        // Failed and timed out downloads count as tested too; only those that never began do not.
        if (download.outcome != TimedDownload::Outcome::not_started)
            ++response.tested;
        if (download_fault(download))
            continue;
        // Neither dereference can be empty: every candidate had its last_sync parsed successfully
        // by the filter above.
        const auto synced = parse_utc_time(*candidates[i].last_sync);
        // The comparison is strict, so among equally recent mirrors the first, which has the
        // better score, sets the size.
        if (!reference_sync || *synced > *reference_sync) {
            reference_sync = synced;
            reference_size = download.bytes;
        }
    }

    std::vector<RankedMirror> healthy;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto& candidate = candidates[i];
        const auto& download = (*downloads)[i];
        auto fault = download_fault(download);
        // Needs the finished first pass, since the reference may come from a later candidate. With
        // a reference of 100000 bytes, 95000 passes and 85000 is 15 % off and skipped.
        if (!fault && reference_size &&
            std::abs(static_cast<double>(download.bytes) - static_cast<double>(*reference_size)) >
                k_size_tolerance * static_cast<double>(*reference_size))
            fault = "size " + std::to_string(download.bytes) + " bytes, the newest mirror's is " +
                    std::to_string(*reference_size);
        if (fault) {
            response.skipped.push_back({.url = candidate.url, .reason = std::move(*fault)});
            continue;
        }
        // Keeps the division below finite when the measured time is zero.
        const double seconds = std::max(download.seconds, 1e-6);
        // Bytes per second, cut to a whole number: 130000 bytes in 0.5 s give 260000.
        candidate.rate = static_cast<std::int64_t>(static_cast<double>(download.bytes) / seconds);
        candidate.server = server_of(candidate.url);
        healthy.push_back(std::move(candidate));
    }
    // The stable sort keeps score order between mirrors of equal rate.
    std::ranges::stable_sort(
        healthy, [](const RankedMirror& a, const RankedMirror& b) { return a.rate > b.rate; });
    for (std::size_t i = 0; i < healthy.size(); ++i) {
        if (i < options.count)
            response.mirrors.push_back(std::move(healthy[i]));
        else
            response.skipped.push_back(
                {.url = healthy[i].url,
                 .reason = "slower than the " + std::to_string(options.count) + " fastest"});
    }
    return response;
}

} // namespace larkspur
