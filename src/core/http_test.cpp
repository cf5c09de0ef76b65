// http_get against a real server on 127.0.0.1, and against the faults a server can have: an
// error status, a server that never answers, a refused connection, bodies over the bound,
// redirects without end, addresses of other protocols.

#include "core/http.hpp"

#include "fixture.hpp"
#include "http_server.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace larkspur {
namespace {

// Each ASSERT_TRUE comes before the dereference, because reading the value of a failed result is
// undefined. The message it prints is the error that came instead.
TEST(HttpGet, GivesTheBodyOfA2xxAnswerAfterRedirects)
{
    fixture::HttpServer server;
    server.serve("/feed", {.body = "the body", .content_type = "text/plain"});
    server.serve("/empty", {.status = 204});
    auto body = http_get({.url = server.url("/feed"), .timeout_seconds = 10});
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "the body");

    // A 204 carries no body, and the test wants an empty string for it, not an error.
    auto empty = http_get({.url = server.url("/empty"), .timeout_seconds = 10});
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(*empty, "");

    // Exactly at the bound is still accepted.
    server.oversized("/exact", 1000, fixture::BodyLength::chunked);
    // The chunked form announces no total length, so the bound has to be met by counting. 1000
    // bytes against a bound of 1000 must pass; the case of one byte too many is in
    // FaultsAreErrors.
    auto exact =
        http_get({.url = server.url("/exact"), .timeout_seconds = 10, .max_body_bytes = 1000});
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->size(), 1000u);
}

struct FaultCase {
    std::string name;
    std::string url;
    std::string message; // the start of the error message
};

// One server offers all the faults that need an answer, and the table pairs each address with the
// start of its expected message.
TEST(HttpGet, FaultsAreErrors)
{
    fixture::HttpServer server;
    server.serve("/broken", {.status = 500, .body = "{\"urls\":[]}"});
    server.serve("/moved-nowhere", {.status = 301});
    server.redirect_loop("/loop");
    // Both bodies are one byte over the default bound. A declared length can be refused from the
    // header alone, while the chunked body shows its size only as it arrives, so the two need
    // separate cases.
    server.oversized("/big", k_max_response_bytes + 1, fixture::BodyLength::declared);
    server.oversized("/big-chunked", k_max_response_bytes + 1, fixture::BodyLength::chunked);

    const std::vector<FaultCase> cases = {
        {"status 500, whatever the body", server.url("/broken"), "HTTP status 500"},
        {"status 404", server.url("/nothing-here"), "HTTP status 404"},
        {"a redirect without a location", server.url("/moved-nowhere"), "HTTP status 301"},
        {"redirects without end", server.url("/loop"), "Maximum (5) redirects followed"},
        {"a declared length over the bound", server.url("/big"),
         "the response is larger than 32 MiB"},
        {"a chunked body over the bound", server.url("/big-chunked"),
         "the response is larger than 32 MiB"},
        {"a refused connection", fixture::refused_url(), "Failed to connect to 127.0.0.1 port"},
        {"another protocol", "file:///etc/passwd", "Protocol \"file\" not supported"},
        {"not an address", "not a url", "URL using bad/illegal format"},
    };
    for (const auto& test : cases) {
        auto body = http_get({.url = test.url, .timeout_seconds = 10});
        // A fatal check: an unexpected success ends the whole test here, before error() is called
        // on a result that has none.
        ASSERT_FALSE(body) << test.name;
        EXPECT_TRUE(body.error().message.starts_with(test.message))
            << test.name << ": " << body.error().message;
    }
    // The loop stops at the bound: the first request and five redirects.
    EXPECT_EQ(server.requests("/loop"), 6u);
}

// The result has two layers: the outer one tells whether the request worked, the inner optional
// whether there was a document. A 404 or 410 is a success without a document.
TEST(HttpGet, UnlessMissingTakesNotFoundAndGoneForNoDocument)
{
    fixture::HttpServer server;
    server.serve("/here", {.body = "listing", .content_type = "text/html"});
    server.serve("/gone", {.status = 410});
    server.serve("/broken", {.status = 500});
    // The target is a path the server was never given, so the redirect ends in a 404. This shows
    // that the last status decides, not the 301 or 302 kind of answer on the way.
    server.redirect("/moved", server.url("/nothing-here"));
    const struct {
        std::string path;
        std::optional<std::string> body;
    } answers[] = {{"/here", "listing"},
                   {"/nothing-here", std::nullopt},
                   {"/gone", std::nullopt},
                   {"/moved", std::nullopt}};
    for (const auto& answer : answers) {
        // Comparing the optionals checks presence and text at once: "/here" must hold "listing"
        // and the other three must hold nothing.
        auto got = http_get_unless_missing({.url = server.url(answer.path), .timeout_seconds = 10});
        ASSERT_TRUE(got) << answer.path << ": " << got.error().message;
        EXPECT_EQ(*got, answer.body) << answer.path;
    }
    // Every other failure stays one.
    auto broken = http_get_unless_missing({.url = server.url("/broken"), .timeout_seconds = 10});
    // A 500 says nothing about whether the document exists, so it must not turn into an empty
    // optional.
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "HTTP status 500");
}

// The callback starts to answer true 200 ms after the start, against a server that stays silent,
// so nothing but the callback or the 60 second limit can end the request.
TEST(HttpGet, ACancelledRequestEndsAtOnce)
{
    fixture::HttpServer server;
    server.never_answer("/silent");
    const auto start = std::chrono::steady_clock::now();
    bool asked = false;
    auto body = http_get({.url = server.url("/silent"), .timeout_seconds = 60, .cancelled = [&] {
                              asked = true;
                              return std::chrono::steady_clock::now() - start >
                                     std::chrono::milliseconds(200);
                          }});
    ASSERT_FALSE(body);
    // The exact text tells a cancellation from a timeout, which would also be an error.
    EXPECT_EQ(body.error().message, "the request was cancelled");
    EXPECT_TRUE(asked);
    // 30 seconds is half of the request's own limit, so passing proves that the limit did not end
    // it, and it still leaves a slow machine ample room after the 200 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(HttpGet, TheTimeLimitHoldsAgainstAServerThatNeverAnswers)
{
    fixture::HttpServer server;
    server.never_answer("/hang");
    auto body = http_get({.url = server.url("/hang"), .timeout_seconds = 1});
    ASSERT_FALSE(body);
    // libcurl goes on with the measured milliseconds, which differ from run to run, so only the
    // start is compared.
    EXPECT_TRUE(body.error().message.starts_with("Operation timed out after"))
        << body.error().message;
    // Exactly one request: the server was reached, and the timeout did not lead to a second try.
    EXPECT_EQ(server.requests("/hang"), 1u);
}

// A certificate that no authority of the system signed is refused, also behind a redirect, and
// so is a redirect to another protocol.
TEST(HttpGet, CertificatesAreVerifiedAndRedirectsStayOnHttp)
{
    // Declared before `secure`, so it is destroyed after the server whose certificate was made
    // with its path.
    const fixture::TempDir directory("larkspur-http");
    fixture::HttpServer secure(fixture::make_self_signed_certificate(directory.path().string()));
    secure.serve("/feed", {.body = "secret"});
    fixture::HttpServer plain;
    plain.redirect("/to-https", secure.url("/feed"));
    plain.redirect("/to-file", "file:///etc/hostname");
    plain.redirect("/to-ftp", "ftp://127.0.0.1/x");

    // The second address starts on plain HTTP, so it shows that the check also applies to a
    // connection opened by a redirect.
    for (const auto& url : {secure.url("/feed"), plain.url("/to-https")}) {
        auto body = http_get({.url = url, .timeout_seconds = 10});
        ASSERT_FALSE(body) << url;
        EXPECT_TRUE(
            body.error().message.starts_with("SSL certificate problem: self-signed certificate"))
            << url << ": " << body.error().message;
    }
    // The handshake fails before any HTTP request is sent, so the server must not have counted
    // one.
    EXPECT_EQ(secure.requests("/feed"), 0u);
    // The server itself works: a client that skips the check gets the body.
    EXPECT_EQ(fixture::run_process({"curl", "-sk", secure.url("/feed")}).out, "secret");
    // The first hop is ordinary HTTP and works; the refusal has to come from the redirect's
    // target. The words are searched for anywhere in the message, since the protocol's name comes
    // before them.
    for (const std::string path : {"/to-file", "/to-ftp"}) {
        auto body = http_get({.url = plain.url(path), .timeout_seconds = 10});
        ASSERT_FALSE(body) << path;
        EXPECT_TRUE(body.error().message.find("not supported") != std::string::npos)
            << path << ": " << body.error().message;
    }
}

TEST(HttpGet, TimeLimitsOutsideTheRangeAreRefused)
{
    // The values just outside both ends, 0 and 604801, and a negative one; 604800 seconds are
    // seven days. The expected message is about the range and not about a connection, so the
    // address never has to answer.
    for (std::int64_t seconds : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{604801}}) {
        auto body = http_get({.url = "http://127.0.0.1:1/", .timeout_seconds = seconds});
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().message,
                  "the time limit (http_timeout_seconds) must be between 1 and 604800 seconds");
    }
}

} // namespace
} // namespace larkspur
