#pragma once

// A real HTTP/1.1 server on 127.0.0.1 for the tests of the commands that fetch: it listens on a
// free port and serves from a thread of its own until it goes. Besides plain answers it can
// misbehave on demand: accept and never answer, stall in the middle of a body, redirect to
// itself forever, send a body larger than a bound.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace larkspur::fixture {

struct HttpReply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Sent as ETag / Last-Modified when not empty. A request whose If-None-Match is the ETag (or,
    // without If-None-Match, whose If-Modified-Since is the Last-Modified) gets 304, no body.
    std::string etag;
    std::string last_modified;
};

enum class BodyLength { declared, chunked };

// PEM files of a certificate and its key, for a server that speaks HTTPS.
struct TlsFiles {
    std::string certificate;
    std::string private_key;
};

class HttpServer {
public:
    HttpServer();
    explicit HttpServer(const TlsFiles& tls);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    // What a GET of `path` gets. Paths that were never set answer 404.
    void serve(const std::string& path, HttpReply reply);
    // Reads the request and then keeps the connection open without a byte of answer.
    void never_answer(const std::string& path);
    // A 200 declaring all of `body`, of which only the first `sent` bytes come; then the
    // connection stays open without another byte.
    void stall_after(const std::string& path, std::string body, std::size_t sent);
    // Answers 302 with a Location of the same address, for ever.
    void redirect_loop(const std::string& path);
    // Answers 302 with this Location.
    void redirect(const std::string& path, const std::string& location);
    // A 200 whose body has `bytes` bytes, with a Content-Length or in chunks without one.
    void oversized(const std::string& path, std::size_t bytes, BodyLength length);
    // A 200 with `body`, sent at about `bytes_per_second` (in twentieths of a second).
    void throttled(const std::string& path, std::string body, std::size_t bytes_per_second);
    // Every request of `path` (the part of its target before any '?') that no exact route
    // takes is answered by `answer` of its whole target, on the server's thread.
    void answer_by(const std::string& path,
                   std::function<HttpReply(const std::string& target)> answer);

    // http://127.0.0.1:PORT/path (https:// with TLS)
    std::string url(std::string_view path) const;
    // How many requests for `path` arrived so far.
    std::size_t requests(const std::string& path) const;
    // The header `name` of the last request for `path` ("" when it had none).
    std::string last_request_header(const std::string& path, const std::string& name) const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// Writes a self-signed certificate for 127.0.0.1 and its key into `directory` (with the openssl
// tool).
TlsFiles make_self_signed_certificate(const std::string& directory);

// An address on 127.0.0.1 whose port nothing listens on: connecting to it is refused.
std::string refused_url();

} // namespace larkspur::fixture
