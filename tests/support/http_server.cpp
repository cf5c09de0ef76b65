// Asio orders its handlers with std::atomic_thread_fence, which ThreadSanitizer does not model
// and g++ warns about; the server's handlers all run on its one thread.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "http_server.hpp"

#include "fixture.hpp"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>

namespace larkspur::fixture {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Plays scripted HTTP/1.1 replies, good and bad, on a loopback port, so that a client can be
// tested against slow, endless, stalled or redirecting servers. The public methods store one
// behaviour per path in a map. A background thread runs a coroutine for each connection, which
// copies the behaviour for the requested target out of the map and acts it out. The mutex in the
// shared state guards the routes, the request counts and the recorded headers, so routes may
// change while the server runs. TLS has to be configured before the thread starts, and destruction
// stops the event loop before joining the thread.
struct NeverAnswer {};
struct RedirectLoop {};
struct Redirect {
    std::string location;
};
// The body is `bytes` times 'x', generated while it is sent, so a huge size costs no memory.
struct Oversized {
    std::size_t bytes = 0;
    BodyLength length = BodyLength::declared;
};
struct Throttled {
    std::string body;
    std::size_t bytes_per_second = 0;
};
// The head and the first `sent` bytes of `body`, then nothing more on an open connection.
struct StallAfter {
    std::string body;
    std::size_t sent = 0;
};
// Computes the reply for each request from the full target, query string included.
struct Answered {
    std::function<HttpReply(const std::string& target)> answer;
};
using Behaviour = std::variant<HttpReply, NeverAnswer, RedirectLoop, Redirect, Oversized,
                               Throttled, StallAfter, Answered>;

// Errors arrive as the first element of the awaited tuple instead of as exceptions, so a client
// that hangs up is handled by a plain `if (ec)`.
constexpr auto k_use = asio::as_tuple(asio::use_awaitable);

} // namespace

struct HttpServer::State {
    asio::io_context io;
    // Port 0 lets the kernel pick a free port. The acceptor is bound and listening once
    // constructed, so base_url() is valid even before start().
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    // Engaged only for an HTTPS server; both the URL scheme and the kind of session follow from
    // it.
    std::optional<asio::ssl::context> tls;
    std::thread thread;

    mutable std::mutex mutex;
    std::map<std::string, Behaviour> routes;
    // Keyed by the full target: "/a?x=1" is counted apart from "/a". Targets answered with 404
    // count too.
    std::map<std::string, std::size_t> counts;
    std::map<std::string, std::map<std::string, std::string>> last_headers;

    // Set up everything first: the thread reads it without a lock.
    void start()
    {
        // Spawned before the thread runs, because io.run() returns at once when it has no work.
        asio::co_spawn(io, accept_loop(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    std::string base_url() const
    {
        return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") +
               std::to_string(acceptor.local_endpoint().port());
    }

    // Records the request and picks its behaviour in one locked step. The result is a copy, so the
    // lock is not held while the reply is sent and a route replaced meanwhile does not disturb it.
    Behaviour behaviour_for(const std::string& path,
                            const http::request<http::string_body>& request)
    {
        const std::lock_guard lock(mutex);
        ++counts[path];
        auto& headers = last_headers[path];
        // Only the latest request is kept; without this, a header sent earlier but missing now
        // would still be reported.
        headers.clear();
        for (const auto& field : request)
            headers[std::string(field.name_string())] = std::string(field.value());
        auto found = routes.find(path);
        if (found == routes.end()) {
            // Only computed answers match without the query: "/rpc?arg=x" falls back to an
            // Answered route at "/rpc", while a fixed reply stored at "/rpc" gives 404 for it.
            found = routes.find(path.substr(0, path.find('?')));
            if (found != routes.end() && !std::holds_alternative<Answered>(found->second))
                found = routes.end();
        }
        if (found == routes.end())
            return HttpReply{.status = 404, .body = "not found", .content_type = "text/plain"};
        // Runs with the mutex held, so calls of the answer function never overlap.
        if (const auto* answered = std::get_if<Answered>(&found->second))
            return answered->answer(path);
        return found->second;
    }

    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(k_use);
            if (ec)
                co_return;
            // Each connection gets its own coroutine, so one that stalls or is throttled does not
            // hold up the others.
            if (tls)
                asio::co_spawn(io, tls_session(std::move(socket)), asio::detached);
            else
                asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }

    // Takes the socket by value: the coroutine must own it, since the accept loop moves on to the
    // next connection.
    asio::awaitable<void> tls_session(tcp::socket socket)
    {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        // A client that verifies the certificate gives up here.
        if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, k_use); ec)
            co_return;
        co_await session(std::move(stream));
    }

    template <class Stream> asio::awaitable<void> session(Stream socket)
    {
        // Lives across the requests of a connection, because a read may take in bytes that belong
        // to the next one.
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            auto [ec, ignored] = co_await http::async_read(socket, buffer, request, k_use);
            if (ec)
                co_return;
            const std::string path(request.target());
            const Behaviour behaviour = behaviour_for(path, request);
            if (std::holds_alternative<NeverAnswer>(behaviour)) {
                // A timer that never expires suspends the coroutine, whose frame keeps the socket
                // open: the client sees a live connection without a reply.
                asio::steady_timer forever(io, asio::steady_timer::time_point::max());
                co_await forever.async_wait(k_use);
                co_return;
            }
            if (const auto* stall = std::get_if<StallAfter>(&behaviour)) {
                // Content-Length announces the whole body while only its beginning follows: with
                // 100 bytes and `sent` 10, the client keeps waiting for the other 90.
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: "
                                         "application/octet-stream\r\nContent-Length: " +
                                         std::to_string(stall->body.size()) + "\r\n\r\n" +
                                         stall->body.substr(0, stall->sent);
                if (auto [write_error, n] =
                        co_await asio::async_write(socket, asio::buffer(head), k_use);
                    write_error)
                    co_return;
                asio::steady_timer forever(io, asio::steady_timer::time_point::max());
                co_await forever.async_wait(k_use);
                co_return;
            }
            if (const auto* big = std::get_if<Oversized>(&behaviour)) {
                co_await send_oversized(socket, *big);
                // The head announced "Connection: close", so the session ends here and destroying
                // the socket closes the connection.
                co_return;
            }
            if (const auto* slow = std::get_if<Throttled>(&behaviour)) {
                co_await send_throttled(socket, *slow);
                co_return;
            }
            http::response<http::string_body> response;
            if (const auto* reply = std::get_if<HttpReply>(&behaviour)) {
                const auto none_match = request.find(http::field::if_none_match);
                const auto modified_since = request.find(http::field::if_modified_since);
                // If-None-Match takes precedence: when it is present, If-Modified-Since is ignored
                // even if the tag differs. Both are compared as exact text, so a list of tags or
                // "*" does not match, and a reply without a validator is never "unchanged".
                const bool unchanged =
                    none_match != request.end()
                        ? !reply->etag.empty() && none_match->value() == reply->etag
                        : modified_since != request.end() && !reply->last_modified.empty() &&
                              modified_since->value() == reply->last_modified;
                response.result(unchanged ? 304u : reply->status);
                if (!reply->etag.empty())
                    response.set(http::field::etag, reply->etag);
                if (!reply->last_modified.empty())
                    response.set(http::field::last_modified, reply->last_modified);
                // A 304 has to go out without a body; prepare_payload() below throws if it finds
                // one.
                if (!unchanged) {
                    response.set(http::field::content_type, reply->content_type);
                    response.body() = reply->body;
                }
            } else if (const auto* redirect = std::get_if<Redirect>(&behaviour)) {
                response.result(http::status::found);
                response.set(http::field::location, redirect->location);
            } else {
                // RedirectLoop is what remains: the location is the requested URL itself, so a
                // client that follows it comes back here each time.
                response.result(http::status::found);
                response.set(http::field::location, base_url() + path);
            }
            response.version(11);
            response.keep_alive(request.keep_alive());
            // Derives Content-Length from the body, so it must come after the body is set. On a
            // kept-alive connection the client needs that length to find the end of the reply.
            response.prepare_payload();
            auto [write_error, written] = co_await http::async_write(socket, response, k_use);
            if (write_error || !request.keep_alive())
                co_return;
        }
    }

    template <class Stream>
    asio::awaitable<void> send_throttled(Stream& socket, const Throttled& slow)
    {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 "Connection: close\r\nContent-Length: " +
                                 std::to_string(slow.body.size()) + "\r\n\r\n";
        if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), k_use); ec)
            co_return;
        // One twentieth of the rate goes out every 50 ms: 1000 bytes per second means pieces of
        // 50. The minimum of 1 keeps the loop advancing, so rates below 20, zero included, send
        // about 20 bytes per second.
        const std::size_t piece = std::max<std::size_t>(slow.bytes_per_second / 20, 1);
        asio::steady_timer timer(io);
        for (std::size_t sent = 0; sent < slow.body.size(); sent += piece) {
            // substr cuts the last piece to what is left.
            const auto part = std::string_view(slow.body).substr(sent, piece);
            if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(part), k_use); ec)
                co_return;
            timer.expires_after(std::chrono::milliseconds(50));
            co_await timer.async_wait(k_use);
        }
    }

    // Raw bytes: beast would want the whole body in memory first.
    template <class Stream>
    asio::awaitable<void> send_oversized(Stream& socket, const Oversized& big)
    {
        const bool chunked = big.length == BodyLength::chunked;
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n" +
            (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                     : "Content-Length: " + std::to_string(big.bytes) + "\r\n") +
            "\r\n";
        if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), k_use); ec)
            co_return;
        const std::string block(64 * 1024, 'x');
        for (std::size_t sent = 0; sent < big.bytes;) {
            // The last piece is shorter: 150000 bytes go out as 65536, 65536 and 18928.
            const std::size_t size = std::min(block.size(), big.bytes - sent);
            std::string piece = block.substr(0, size);
            if (chunked) {
                char length[32];
                // A chunk starts with its size in hexadecimal: a full block is announced as
                // "10000".
                std::snprintf(length, sizeof length, "%zx\r\n", size);
                piece = length + piece + "\r\n";
            }
            // The client hangs up once it has refused the body: that ends the loop.
            if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(piece), k_use); ec)
                co_return;
            // Counts body bytes only, without the chunk framing, so both variants deliver `bytes`
            // in total.
            sent += size;
        }
        // The zero-length chunk marks the end of a chunked body; without it the client would take
        // the transfer as cut short.
        if (chunked)
            co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), k_use);
    }
};

HttpServer::HttpServer() : m_state(std::make_unique<State>())
{
    m_state->start();
}

// Loading the certificate or key throws if a file cannot be used. That happens before start(), so
// no thread is running yet when the constructor fails.
HttpServer::HttpServer(const TlsFiles& tls) : m_state(std::make_unique<State>())
{
    m_state->tls.emplace(asio::ssl::context::tls_server);
    m_state->tls->use_certificate_chain_file(tls.certificate);
    m_state->tls->use_private_key_file(tls.private_key, asio::ssl::context::pem);
    m_state->start();
}

HttpServer::~HttpServer()
{
    // The accept loop and the endless timers keep io.run() busy, so join() would block forever
    // without the stop.
    m_state->io.stop();
    m_state->thread.join();
}

// Replaces whatever the path did before, from the next request on.
void HttpServer::serve(const std::string& path, HttpReply reply)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->routes[path] = std::move(reply);
}

void HttpServer::never_answer(const std::string& path)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->routes[path] = NeverAnswer{};
}

void HttpServer::stall_after(const std::string& path, std::string body, std::size_t sent)
{
    const std::lock_guard lock(m_state->mutex);
    // Measured before the body is moved from in the next line.
    const std::size_t bounded = std::min(sent, body.size());
    m_state->routes[path] = StallAfter{std::move(body), bounded};
}

void HttpServer::redirect_loop(const std::string& path)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->routes[path] = RedirectLoop{};
}

void HttpServer::redirect(const std::string& path, const std::string& location)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->routes[path] = Redirect{location};
}

void HttpServer::oversized(const std::string& path, std::size_t bytes, BodyLength length)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->routes[path] = Oversized{bytes, length};
}

void HttpServer::throttled(const std::string& path, std::string body,
                           std::size_t bytes_per_second)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->routes[path] = Throttled{std::move(body), bytes_per_second};
}

// `answer` runs on the server's thread with the mutex held, so it must not call methods that lock
// it, such as serve() or requests(). Register the path without a query to have it answer every
// query.
void HttpServer::answer_by(const std::string& path,
                           std::function<HttpReply(const std::string& target)> answer)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->routes[path] = Answered{std::move(answer)};
}

// Needs no lock, as the port and scheme stay fixed after construction. `path` is appended as it is
// and should start with '/'.
std::string HttpServer::url(std::string_view path) const
{
    return m_state->base_url() + std::string(path);
}

// `path` must include the query string if the client sent one; 0 for a target not requested so
// far.
std::size_t HttpServer::requests(const std::string& path) const
{
    const std::lock_guard lock(m_state->mutex);
    const auto found = m_state->counts.find(path);
    return found == m_state->counts.end() ? 0 : found->second;
}

// Empty both when the path was never requested and when its latest request lacked the header.
std::string HttpServer::last_request_header(const std::string& path, const std::string& name) const
{
    const std::lock_guard lock(m_state->mutex);
    const auto found = m_state->last_headers.find(path);
    if (found == m_state->last_headers.end())
        return {};
    // Field names are compared without regard to case.
    for (const auto& [field, value] : found->second)
        if (boost::beast::iequals(field, name))
            return value;
    return {};
}

TlsFiles make_self_signed_certificate(const std::string& directory)
{
    TlsFiles files{directory + "/certificate.pem", directory + "/key.pem"};
    // The address is also given as subjectAltName because clients check an IP address against that
    // rather than the common name. "-nodes" leaves the key unencrypted, so the server can load it
    // without a passphrase.
    const auto made =
        run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                     "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2",
                     "-keyout", files.private_key, "-out", files.certificate});
    // Also covers an openssl killed by a signal, which is reported as -1.
    if (made.exit_code != 0)
        throw std::runtime_error("openssl req failed: " + made.err);
    return files;
}

std::string refused_url()
{
    // Bound but never listening: the kernel refuses connections to it, and no other socket can
    // take the port while we hold it. Kept for the life of the process.
    static asio::io_context io;
    // Initialised once, so every call returns the same URL. `io` is declared first because the
    // socket uses it and must be destroyed before it.
    static tcp::socket holder = [] {
        tcp::socket socket(io);
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        return socket;
    }();
    return "http://127.0.0.1:" + std::to_string(holder.local_endpoint().port()) + "/";
}

} // namespace larkspur::fixture
