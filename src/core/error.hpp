#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace larkspur {

// A usage error ends the run with exit status 2, a failure with 1.
enum class ErrorKind { usage, failure };

// The error value every fallible function returns. Each layer that knows more puts its context
// in front: "reading sync database 'extra': invalid or corrupted database".
struct Error {
    ErrorKind kind = ErrorKind::failure;
    std::string message;

    static Error failure(std::string message) { return {ErrorKind::failure, std::move(message)}; }
    static Error usage(std::string message) { return {ErrorKind::usage, std::move(message)}; }

    [[nodiscard]] Error with_context(std::string_view context) &&
    {
        std::string full;
        full.reserve(context.size() + 2 + message.size());
        full.append(context).append(": ").append(message);
        message = std::move(full);
        return std::move(*this);
    }
};

template <class T = void> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message)
{
    return std::unexpected(Error::failure(std::move(message)));
}

inline std::unexpected<Error> fail_usage(std::string message)
{
    return std::unexpected(Error::usage(std::move(message)));
}

} // namespace larkspur
