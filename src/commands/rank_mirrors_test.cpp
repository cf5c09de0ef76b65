// rank-mirrors as the real program against mirrors on 127.0.0.1: the status service's rows
// filtered by its own facts, then the core database of each candidate fetched, checked and timed.

#include "files.hpp"
#include "fixture.hpp"
#include "http_server.hpp"
#include "json_check.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace larkspur {
namespace {

// Settings take raw JSON text, so a string needs its own quotes and escapes, while the hours limit
// goes in as a bare number.
std::string quoted(const std::string& text)
{
    return boost::json::serialize(boost::json::string(text));
}

// A mirror's age is counted from the newest last_sync among the rows, not from the clock, so these
// fixed dates keep giving the same results.
const std::string k_newest = "2027-01-04T06:00:00Z";
const std::string k_recent = "2027-01-04T04:30:00Z"; // 1.5 hours behind
// Exactly seven days before k_newest, the 168.0 hours named in the expected reason and far past
// the default limit of 6.
const std::string k_week_old = "2026-12-28T06:00:00Z";

// The two gzip magic bytes followed by filler, with the magic counted in the size: 60000 gives 2 +
// 59998. The argument must be at least 2, since the unsigned subtraction would wrap below that.
std::string database(std::size_t bytes)
{
    return std::string("\x1f\x8b", 2) + std::string(bytes - 2, 'd');
}

// A status row with every field the service gives, in its order.
boost::json::object status_row(const std::string& url, const std::string& last_sync,
                               bool active = true, double completion = 1.0,
                               const std::string& code = "DE")
{
    // The url must end in a slash because "details/" is appended to it as it is. Any code other
    // than "DE" is paired with France, so a third country needs a change here too.
    return {{"url", url},
            {"protocol", url.starts_with("https") ? "https" : "http"},
            {"last_sync", last_sync},
            {"completion_pct", completion},
            {"delay", 3120},
            {"duration_avg", 1.25},
            {"duration_stddev", 0.5},
            {"score", 2.75},
            {"active", active},
            {"country", code == "DE" ? "Germany" : "France"},
            {"country_code", code},
            {"isos", true},
            {"ipv4", true},
            {"ipv6", false},
            {"details", url + "details/"}};
}

// One plain and one TLS server plus the status rows that point at them. A test registers its
// databases, fills the rows and only then calls system().
struct Mirrors {
    fixture::HttpServer server;
    fixture::TempDir dir{"larkspur-rank"};
    // Must stay declared after dir: members are initialised in declaration order, and the
    // certificate is written into that directory.
    fixture::HttpServer tls_server{fixture::make_self_signed_certificate(dir.path().string())};
    boost::json::array rows;

    std::string base(const std::string& name) const { return server.url("/" + name + "/"); }
    // Only the path, for registering a response on the server. It has to match what the program
    // requests for repository core on x86_64 below base(name).
    std::string db_path(const std::string& name) const
    {
        return "/" + name + "/core/os/x86_64/core.db";
    }

    // The rows are serialized during this call, so rows added afterwards never reach the program.
    // With the default of 6 hours k_recent passes at 1.5 and k_week_old fails.
    fixture::System system(std::int64_t behind_hours = 6)
    {
        server.serve("/status", {.body = boost::json::serialize(
                                     boost::json::object{{"cutoff", 86400}, {"urls", rows}})});
        return fixture::SystemBuilder()
            .setting("mirror_status_url", quoted(server.url("/status")))
            .setting("mirror_max_behind_hours", std::to_string(behind_hours))
            .build();
    }
};

// Keyed by url, so a url skipped twice would keep only its last reason; the number of skipped
// entries has to be checked on the array itself.
std::map<std::string, std::string> reasons_of(const boost::json::object& document)
{
    std::map<std::string, std::string> reasons;
    for (const auto& skipped : document.at("skipped").as_array())
        reasons[std::string(skipped.at("url").as_string())] =
            std::string(skipped.at("reason").as_string());
    return reasons;
}

TEST(RankMirrors, HealthyMirrorsByRateAndEveryOtherWithItsReason)
{
    Mirrors mirrors;
    auto& server = mirrors.server;
    server.serve(mirrors.db_path("fast"), {.body = database(60000)});
    // The larger last argument is the faster mirror: 300000 has to rank ahead of 60000 for a body
    // of the same size.
    server.throttled(mirrors.db_path("medium"), database(60000), 300000);
    server.throttled(mirrors.db_path("slow"), database(60000), 60000);
    // Half the size of the body from "fast", the fetched mirror with the newest sync, which sets
    // the size the others are compared with.
    server.serve(mirrors.db_path("truncated"), {.body = database(30000)});
    // Full length, so the size check cannot be what rejects it; only the missing gzip magic can.
    server.serve(mirrors.db_path("html"), {.body = std::string(60000, '<')});
    server.never_answer(mirrors.db_path("silent"));
    const std::string tls = mirrors.tls_server.url("/tls/");
    // "slow" comes before "fast" here, so the expected ranking cannot come from row order.
    // "missing" has no response registered, which gives its 404.
    mirrors.rows = {status_row(mirrors.base("slow"), k_recent),
                    status_row(mirrors.base("fast"), k_newest),
                    status_row(mirrors.base("missing"), k_recent),
                    status_row(mirrors.base("medium"), k_recent),
                    status_row(mirrors.base("truncated"), k_recent),
                    status_row(mirrors.base("html"), k_recent),
                    status_row(mirrors.base("silent"), k_recent),
                    status_row(tls, k_recent),
                    status_row(mirrors.base("old"), k_week_old),
                    status_row(mirrors.base("off"), k_newest, false),
                    status_row(mirrors.base("partial"), k_newest, true, 0.75),
                    boost::json::object{{"url", "rsync://rsync.example/"}, {"protocol", "rsync"}}};
    const auto system = mirrors.system();

    const auto started = std::chrono::steady_clock::now();
    // Ten is more than the mirrors that can pass, so none is dropped for the count. The empty
    // operand sets no country, and 3 is the time limit in seconds.
    const auto run = fixture::run_backend(system, {"rank-mirrors", "10", "", "3"});
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    // The silent mirror is given up when the time limit is over.
    EXPECT_LT(seconds.count(), 4.0);
    const auto document = fixture::parse_object(run.out);

    std::vector<std::string> ranked;
    for (const auto& mirror : document.at("mirrors").as_array())
        ranked.emplace_back(mirror.at("url").as_string());
    EXPECT_EQ(ranked, (std::vector<std::string>{mirrors.base("fast"), mirrors.base("medium"),
                                                mirrors.base("slow")}));
    const auto& fast = document.at("mirrors").as_array().at(0).as_object();
    // $repo and $arch stay unexpanded, the form a pacman Server line takes.
    EXPECT_EQ(std::string(fast.at("server").as_string()), mirrors.base("fast") + "$repo/os/$arch");
    EXPECT_GT(fast.at("rate").as_int64(), 0);
    // Every field of the service's row comes through as it was, in its order, before ours.
    boost::json::object without_ours = fast;
    // Boost's erase moves the last element into the gap. The order of the other fields survives
    // only because rate and server are the last two.
    without_ours.erase("rate");
    without_ours.erase("server");
    const auto row = status_row(mirrors.base("fast"), k_newest);
    // Fatal on a mismatch, because the loop advances the row's iterator without checking for its
    // end.
    ASSERT_EQ(without_ours.size(), row.size());
    auto given = row.begin();
    for (const auto& [key, value] : without_ours) {
        EXPECT_EQ(key, given->key());
        // Our writer gives a whole number without a fraction: compare numbers as numbers.
        if (value.is_number() && given->value().is_number())
            EXPECT_EQ(value.to_number<double>(), given->value().to_number<double>()) << key;
        else
            EXPECT_EQ(value, given->value()) << key;
        ++given;
    }

    const auto reasons = reasons_of(document);
    const std::map<std::string, std::string> expected = {
        {mirrors.base("missing"), "HTTP status 404"},
        {mirrors.base("truncated"), "size 30000 bytes, the newest mirror's is 60000"},
        {mirrors.base("html"), "not a gzip database"},
        {mirrors.base("old"), "last synced 168.0 hours before the newest mirror"},
        {mirrors.base("off"), "not active"},
        {mirrors.base("partial"), "incomplete: completion_pct 0.75"},
    };
    // Looking before at() makes an absent url show up as "(not skipped)" instead of ending the
    // test with an exception.
    for (const auto& [url, reason] : expected)
        EXPECT_EQ(reasons.contains(url) ? reasons.at(url) : "(not skipped)", reason) << url;
    ASSERT_TRUE(reasons.contains(mirrors.base("silent")));
    EXPECT_TRUE(reasons.at(mirrors.base("silent")).starts_with("timeout after "))
        << reasons.at(mirrors.base("silent"));
    ASSERT_TRUE(reasons.contains(tls));
    EXPECT_TRUE(reasons.at(tls).starts_with("TLS error: ")) << reasons.at(tls);
    // A row that is neither http nor https is dropped without a reason.
    EXPECT_FALSE(reasons.contains("rsync://rsync.example/"));
    // The two extra are the silent and the TLS mirror, whose reasons are matched only by prefix.
    EXPECT_EQ(document.at("skipped").as_array().size(), expected.size() + 2);
    // Twelve rows, less the rsync one and the three ruled out by their own status facts (old, off,
    // partial). Failed fetches count as tested.
    EXPECT_EQ(document.at("tested").as_int64(), 8);
}

TEST(RankMirrors, CountCountryAndTheHttpsRule)
{
    Mirrors mirrors;
    for (const char* name : {"a", "b", "c"})
        mirrors.server.serve(mirrors.db_path(name), {.body = database(4000)});
    const std::string tls = mirrors.tls_server.url("/tls/");
    mirrors.rows = {
        status_row(mirrors.base("a"), k_newest), status_row(mirrors.base("b"), k_newest),
        status_row(mirrors.base("c"), k_newest, true, 1.0, "FR"), status_row(tls, k_newest)};
    const auto system = mirrors.system();

    // Two asked for, one https mirror: the http ones are measured too, the ones past the two
    // fastest are named.
    auto run = fixture::run_backend(system, {"rank-mirrors", "2", "de", "5"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto document = fixture::parse_object(run.out);
    EXPECT_EQ(document.at("mirrors").as_array().size(), 2U);
    // a, b and the TLS mirror; c is removed by country before anything is fetched. Here the
    // country is given as a lower-case code, in the next run as a name.
    EXPECT_EQ(document.at("tested").as_int64(), 3);
    auto reasons = reasons_of(document);
    EXPECT_FALSE(reasons.contains(mirrors.base("c"))) << "another country";
    EXPECT_TRUE(reasons.at(tls).starts_with("TLS error: "));

    // One asked for and one https mirror: plain http is left out.
    run = fixture::run_backend(system, {"rank-mirrors", "1", "Germany", "5"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    document = fixture::parse_object(run.out);
    // The https rule counts rows before fetching. The one https mirror meets the count of one, so
    // a and b stay out even though its own fetch fails, and an empty ranking still exits with 0.
    EXPECT_EQ(document.at("mirrors").as_array().size(), 0U);
    EXPECT_EQ(document.at("tested").as_int64(), 1);
    reasons = reasons_of(document);
    EXPECT_EQ(reasons.at(mirrors.base("a")), "http, with enough https mirrors");
    EXPECT_EQ(reasons.at(mirrors.base("b")), "http, with enough https mirrors");
}

TEST(RankMirrors, ErrorsAndUsage)
{
    Mirrors mirrors;
    const auto system = mirrors.system();
    // Has to follow system(), which registers its own document at the same path. Valid JSON of the
    // wrong shape gets past parsing and reaches the check for 'urls'.
    mirrors.server.serve("/status", {.body = "[]"});
    auto run = fixture::run_backend(system, {"rank-mirrors"});
    EXPECT_EQ(run.exit_code, 1);
    // The failure is one line of JSON on standard output, not on the error stream, with exit code
    // 1.
    EXPECT_EQ(run.out, R"({"error":"reading the mirror status document from ')" +
                           mirrors.server.url("/status") +
                           R"(': expected an object with a 'urls' list"})"
                           "\n");
    // A zero count and a zero time limit are usage errors, told apart from a failed run by exit
    // code 2.
    for (const auto& operands : std::vector<std::vector<std::string>>{
             {"rank-mirrors", "0"}, {"rank-mirrors", "3", "", "0"}}) {
        run = fixture::run_backend(system, operands);
        EXPECT_EQ(run.exit_code, 2) << run.out;
    }
}

} // namespace
} // namespace larkspur
