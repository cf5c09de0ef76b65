#include "http_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <variant>

namespace larkspur::fixture {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct NeverAnswer {};
struct RedirectLoop {};
struct Oversized {
    std::size_t bytes = 0;
    BodyLength length = BodyLength::declared;
};
using Behaviour = std::variant<HttpReply, NeverAnswer, RedirectLoop, Oversized>;

constexpr auto k_use = asio::as_tuple(asio::use_awaitable);

} // namespace

struct HttpServer::State {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;

    mutable std::mutex mutex;
    std::map<std::string, Behaviour> routes;
    std::map<std::string, std::size_t> counts;

    unsigned short port() const { return acceptor.local_endpoint().port(); }

    Behaviour behaviour_for(const std::string& path)
    {
        const std::lock_guard lock(mutex);
        ++counts[path];
        const auto found = routes.find(path);
        if (found == routes.end())
            return HttpReply{.status = 404, .body = "not found", .content_type = "text/plain"};
        return found->second;
    }

    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(k_use);
            if (ec)
                co_return;
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket)
    {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            auto [ec, ignored] = co_await http::async_read(socket, buffer, request, k_use);
            if (ec)
                co_return;
            const std::string path(request.target());
            const Behaviour behaviour = behaviour_for(path);
            if (std::holds_alternative<NeverAnswer>(behaviour)) {
                asio::steady_timer forever(io, asio::steady_timer::time_point::max());
                co_await forever.async_wait(k_use);
                co_return;
            }
            if (const auto* big = std::get_if<Oversized>(&behaviour)) {
                co_await send_oversized(socket, *big);
                co_return;
            }
            http::response<http::string_body> response;
            if (const auto* reply = std::get_if<HttpReply>(&behaviour)) {
                response.result(reply->status);
                response.set(http::field::content_type, reply->content_type);
                response.body() = reply->body;
            } else {
                response.result(http::status::found);
                response.set(http::field::location,
                             "http://127.0.0.1:" + std::to_string(port()) + path);
            }
            response.version(11);
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            auto [write_error, written] = co_await http::async_write(socket, response, k_use);
            if (write_error || !request.keep_alive())
                co_return;
        }
    }

    // Raw bytes: beast would want the whole body in memory first.
    asio::awaitable<void> send_oversized(tcp::socket& socket, const Oversized& big)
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
            const std::size_t size = std::min(block.size(), big.bytes - sent);
            std::string piece = block.substr(0, size);
            if (chunked) {
                char length[32];
                std::snprintf(length, sizeof length, "%zx\r\n", size);
                piece = length + piece + "\r\n";
            }
            // The client hangs up once it has refused the body: that ends the loop.
            if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(piece), k_use); ec)
                co_return;
            sent += size;
        }
        if (chunked)
            co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), k_use);
    }
};

HttpServer::HttpServer() : m_state(std::make_unique<State>())
{
    asio::co_spawn(m_state->io, m_state->accept_loop(), asio::detached);
    m_state->thread = std::thread([state = m_state.get()] { state->io.run(); });
}

HttpServer::~HttpServer()
{
    m_state->io.stop();
    m_state->thread.join();
}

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

void HttpServer::redirect_loop(const std::string& path)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->routes[path] = RedirectLoop{};
}

void HttpServer::oversized(const std::string& path, std::size_t bytes, BodyLength length)
{
    const std::lock_guard lock(m_state->mutex);
    m_state->routes[path] = Oversized{bytes, length};
}

std::string HttpServer::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(m_state->port()) + std::string(path);
}

std::size_t HttpServer::requests(const std::string& path) const
{
    const std::lock_guard lock(m_state->mutex);
    const auto found = m_state->counts.find(path);
    return found == m_state->counts.end() ? 0 : found->second;
}

std::string refused_url()
{
    // Bound but never listening: the kernel refuses connections to it, and no other socket can
    // take the port while we hold it. Kept for the life of the process.
    static asio::io_context io;
    static tcp::socket holder = [] {
        tcp::socket socket(io);
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        return socket;
    }();
    return "http://127.0.0.1:" + std::to_string(holder.local_endpoint().port()) + "/";
}

} // namespace larkspur::fixture
