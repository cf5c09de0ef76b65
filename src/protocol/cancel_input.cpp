/*
 * Turns a line "cancel" on standard input into a SIGINT for the process while a CancelOnInput
 * object exists. The constructor starts a reader thread that polls standard input together with a
 * pipe; the destructor writes a byte to that pipe and waits on a future until the reader has
 * finished. If standard input is unsuitable or the setup fails, no thread runs and the object does
 * nothing.
 */
#include "protocol/cancel_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace larkspur {

namespace {

// Bounds the memory one line can take: beyond this, input without a newline is no longer stored,
// and the line is ignored up to its newline.
constexpr std::size_t k_max_line_bytes = 4096;

bool is_cancel(std::string_view line)
{
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line == "cancel";
}

// Reads standard input until the end, a "cancel" line or a byte on `stop`.
void read_for_cancel(int stop)
{
    std::string line;
    bool overlong = false;
    char buffer[512];
    for (;;) {
        pollfd watched[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                             {.fd = stop, .events = POLLIN, .revents = 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before reading, so a stop wins over a "cancel" that arrives at the same moment.
        if (watched[1].revents != 0 || (watched[0].revents & POLLNVAL) != 0)
            return;
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // End of input is not a cancellation, and an unterminated "cancel" before it is dropped.
        if (got <= 0)
            return;
        for (std::string_view rest(buffer, static_cast<std::size_t>(got)); !rest.empty();) {
            const auto end = rest.find('\n');
            const auto piece = rest.substr(0, end);
            // A line may span reads: "can" followed by "cel" and a newline still matches.
            if (!overlong && line.size() + piece.size() <= k_max_line_bytes)
                line += piece;
            else
                overlong = true;
            if (end == std::string_view::npos)
                break;
            if (!overlong && is_cancel(line)) {
                ::kill(::getpid(), SIGINT);
                return;
            }
            line.clear();
            overlong = false;
            rest.remove_prefix(end + 1);
        }
    }
}

bool worth_reading()
{
    struct stat status {};
    return ::fstat(STDIN_FILENO, &status) == 0 && ::isatty(STDIN_FILENO) == 0;
}

} // namespace

CancelOnInput::CancelOnInput()
{
    if (!worth_reading())
        return;
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0)
        return;
    m_stop_read = stop[0];
    m_stop_write = stop[1];
    // The reader blocks the signals, so that the one it raises, like one from outside, reaches
    // a thread that is doing the work and interrupts what that thread waits for.
    sigset_t blocked;
    sigset_t previous;
    ::sigemptyset(&blocked);
    // A new thread inherits its creator's mask, so the mask is set before the start and restored
    // after it.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
        ::sigaddset(&blocked, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    try {
        std::promise<void> done;
        m_reader_done = done.get_future();
        std::thread(
            [stop = m_stop_read](std::promise<void> finished) {
                read_for_cancel(stop);
                finished.set_value();
            },
            std::move(done))
            .detach();
    } catch (...) {
        // Without the thread the command runs as it would with nothing on standard input.
        m_reader_done = {};
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

CancelOnInput::~CancelOnInput()
{
    // The wait comes before the closing, or the reader could poll a descriptor number already
    // reused.
    if (m_reader_done.valid()) {
        const char stop = 0;
        while (::write(m_stop_write, &stop, 1) < 0 && errno == EINTR) {
        }
        m_reader_done.wait();
    }
    if (m_stop_read >= 0)
        ::close(m_stop_read);
    if (m_stop_write >= 0)
        ::close(m_stop_write);
}

} // namespace larkspur
