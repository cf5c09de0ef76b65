/*
 * Lists the configured mirrors, reports and ranks them from a status document fetched over HTTP,
 * and writes a new mirror list. The entry points check any operands they use before the settings
 * are read, then pass the settings to a function whose Result is written as one document or, for
 * the writing, streamed. Status and ranking share the same fetch. Preview and writing build their
 * text and plan through the same function, which lets the writing compare its plan with the one
 * shown earlier.
 */
#include "mirrors.hpp"

#include "alpm/courses.hpp"
#include "alpm/handle.hpp"
#include "alpm/interrupt.hpp"
#include "alpm/transaction.hpp"
#include "config/pacman_conf.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "domain/mirror_ranking.hpp"
#include "protocol/events.hpp"
#include "protocol/output.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

namespace larkspur {

namespace {

// The fields of a row the mirror-status reply shows.
MirrorStatus status_of(RankedMirror& row)
{
    // The strings are moved out of the row, so a row must not be used again after this.
    return MirrorStatus{
        .url = std::move(row.url),
        .country = std::move(row.country),
        .country_code = std::move(row.country_code),
        .last_sync = std::move(row.last_sync),
        .delay = row.delay,
        .score = row.score,
        .completion_pct = row.completion_pct,
        .active = row.active,
        .ipv4 = row.ipv4,
        .ipv6 = row.ipv6,
    };
}

// Gives "skipped 1 mirror row without a url" for 1 and "skipped 3 mirror rows without a url" for
// 3.
std::string skipped_warning(std::size_t skipped)
{
    return "skipped " + std::to_string(skipped) +
           (skipped == 1 ? " mirror row without a url" : " mirror rows without a url");
}

// The rows of the mirror status service's document, fetched within `timeout_seconds`.
Result<StatusRows> fetch_status_rows(const Settings& settings, std::int64_t timeout_seconds)
{
    // The limit is the caller's: mirror_status allows the full HTTP timeout, while the ranking may
    // allow less. The two contexts below tell a failed download from a document that could not be
    // read.
    auto body = http_get({.url = settings.mirror_status_url, .timeout_seconds = timeout_seconds});
    if (!body)
        return std::unexpected(std::move(body.error())
                                   .with_context("fetching the mirror status from '" +
                                                 settings.mirror_status_url + "'"));
    auto rows = read_status_rows(*body);
    if (!rows)
        return std::unexpected(std::move(rows.error())
                                   .with_context("reading the mirror status document from '" +
                                                 settings.mirror_status_url + "'"));
    return rows;
}

} // namespace

Result<MirrorListResponse> mirror_list(const Settings& settings)
{
    return read_mirror_list(settings);
}

Result<MirrorStatusResponse> mirror_status(const Settings& settings)
{
    auto rows = fetch_status_rows(settings, settings.http_timeout_seconds);
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    MirrorStatusResponse response;
    response.mirrors.reserve(rows->rows.size());
    // status_of takes each row by reference and empties its strings, which is fine as the rows are
    // dropped when this function returns.
    std::ranges::transform(rows->rows, std::back_inserter(response.mirrors), status_of);
    if (rows->without_url > 0)
        response.warnings.push_back(skipped_warning(rows->without_url));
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

namespace {

// The architecture $arch stands for: pacman.conf's first, or the machine's when it names none.
std::string system_architecture(const PacmanConfig& config)
{
    // Only the first configured architecture counts. If uname fails as well, x86_64 is assumed.
    if (!config.architectures.empty())
        return config.architectures.front();
    struct utsname names {};
    return ::uname(&names) == 0 ? std::string(names.machine) : std::string("x86_64");
}

// The options are a copy, which is completed here with the architecture and the allowed lag before
// the ranking sees it.
Result<RankedMirrorsResponse> ranked_mirrors(const Settings& settings, RankingOptions options)
{
    auto config = read_system_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));
    options.architecture = system_architecture(*config);
    options.max_behind_hours = settings.mirror_max_behind_hours;
    // The status document shares the time limit: what is left of it goes to the measuring.
    const auto started = std::chrono::steady_clock::now();
    // With an HTTP timeout of 30 and max_seconds of 10, the fetch gets 10 seconds. If it takes
    // 3.7, the cast cuts that to 3 and 7 seconds are left for measuring.
    auto rows =
        fetch_status_rows(settings, std::min(settings.http_timeout_seconds, options.max_seconds));
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    const auto spent =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    // At least one second is left even when the fetch used up the whole limit, so the ranking
    // never gets a limit of zero or less.
    options.max_seconds = std::max<std::int64_t>(options.max_seconds - spent, 1);
    return rank_mirrors(std::move(rows->rows), options);
}

// Wall-clock seconds since the epoch, for the list's text. Durations are measured with the steady
// clock instead, which a change of the system time does not affect.
std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The plan is made from the target path and the text, and has to be made before the text is moved
// into the reply.
Result<MirrorListPreview> mirror_list_preview(const Settings& settings,
                                              const std::vector<std::string>& servers)
{
    auto text = mirror_list_text(servers, now_seconds());
    auto plan = mirror_list_plan(settings.mirrorlist, text);
    if (!plan)
        return std::unexpected(std::move(plan.error()));
    return MirrorListPreview{
        .path = settings.mirrorlist, .text = std::move(text), .plan = std::move(*plan)};
}

// Writes the list under the database lock, so that no pacman run reads the mirror list while it
// changes. With `expected`, the text made now must be the one its preflight showed.
Result<std::string> write_mirrorlist(const Settings& settings,
                                     const std::vector<std::string>& servers,
                                     const std::optional<std::string>& expected)
{
    // Declared before the lock, so it is destroyed after it: the transaction works on this handle
    // and must not outlive it.
    auto handle = open_system_handle(settings);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    auto lock = Transaction::begin(handle->get(), 0);
    if (!lock)
        return std::unexpected(std::move(lock.error()));
    // Made only once the lock is held, so the plan compared below belongs to the very text that is
    // then written.
    const auto preview = mirror_list_preview(settings, servers);
    if (!preview)
        return std::unexpected(preview.error());
    // Without an expected plan the list is written with no comparison. A mismatch returns before
    // the file is touched.
    if (expected && *expected != preview->plan)
        return std::unexpected(changed_since_preflight());
    const std::filesystem::path path = settings.mirrorlist;
    // Called with the path of a file that was dealt with: the mirror list itself is logged as
    // written, any other path as the kept old list.
    const auto written_one = [&](const std::filesystem::path& file) {
        emit_event(events::Log{
            .level = "info",
            .message = (file == path ? "wrote " : "kept the old mirror list as ") + file.string()});
    };
    // SignalGuard::check is handed over so that the writing can ask whether it was interrupted.
    if (auto written = write_mirror_list(path, preview->text, SignalGuard::check, written_one);
        !written)
        return std::unexpected(std::move(written.error()));
    return "wrote " + count_of(servers.size(), "server", "servers") + " to " + path.string();
}

// The servers operand of the mirror list's writing, checked.
Result<std::vector<std::string>> server_operand(const Operands& operands)
{
    // Index 2 is the command's first operand. Preflight and writing both read it here, so they
    // accept the same lists.
    auto list = operands.required_text(2, "servers");
    if (!list)
        return std::unexpected(std::move(list.error()));
    return parse_server_list(*list);
}

} // namespace

Result<> run_rank_mirrors(const Operands& operands)
{
    // max_seconds is capped at 3600 while still unsigned, so a huge operand cannot turn negative
    // in the signed type. The architecture and the allowed lag are filled in later from the
    // configuration.
    const RankingOptions options{
        .count = static_cast<std::size_t>(operands.count(2, 10)),
        .country = operands.optional_text(3),
        .max_seconds =
            static_cast<std::int64_t>(std::min<std::uint64_t>(operands.count(4, 10), 3600)),
    };
    // Zero is refused as a usage error here, before any settings are read or anything is fetched.
    if (options.count == 0)
        return fail_usage("count must be at least 1");
    if (options.max_seconds == 0)
        return fail_usage("max_seconds must be at least 1");
    return with_settings([&](const Settings& settings) {
        return write_document(ranked_mirrors(settings, options));
    });
}

Result<> run_preflight_write_mirrorlist(const Operands& operands)
{
    auto servers = server_operand(operands);
    if (!servers)
        return std::unexpected(std::move(servers.error()));
    return with_settings([&](const Settings& settings) -> Result<> {
        return write_document(mirror_list_preview(settings, *servers));
    });
}

Result<> run_write_mirrorlist(const Operands& operands)
{
    auto servers = server_operand(operands);
    if (!servers)
        return std::unexpected(std::move(servers.error()));
    // The plan is optional, but a malformed one ends the command here, before the stream starts
    // and before the database is locked.
    auto expected = operands.plan(3);
    if (!expected)
        return std::unexpected(std::move(expected.error()));
    // write_mirrorlist emits log events as it goes, so it runs inside a stream instead of
    // returning a single document.
    return with_settings([&](const Settings& settings) {
        return streamed([&] { return write_mirrorlist(settings, *servers, *expected); });
    });
}

} // namespace larkspur
