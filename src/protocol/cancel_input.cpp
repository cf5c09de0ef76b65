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

// What has been read of the current line.
struct LineState {
    std::string line;
    bool overlong = false;
};

enum class Fed { more, cancelled };

// Takes the next bytes of standard input; a "cancel" line sends SIGINT.
Fed feed(LineState& state, std::string_view rest)
{
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto piece = rest.substr(0, end);
        if (!state.overlong && state.line.size() + piece.size() <= k_max_line_bytes)
            state.line += piece;
        else
            state.overlong = true;
        if (end == std::string_view::npos)
            break;
        if (!state.overlong && is_cancel(state.line)) {
            ::kill(::getpid(), SIGINT);
            return Fed::cancelled;
        }
        state.line.clear();
        state.overlong = false;
        rest.remove_prefix(end + 1);
    }
    return Fed::more;
}

enum class Read { more, done };

// One read of standard input when there is input, fed on; done at the end, a cancel line, an
// error or a byte on `stop`.
Read read_once(LineState& state, int stop)
{
    pollfd watched[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                         {.fd = stop, .events = POLLIN, .revents = 0}};
    if (::poll(watched, 2, -1) < 0)
        return errno == EINTR ? Read::more : Read::done;
    if (watched[1].revents != 0 || (watched[0].revents & POLLNVAL) != 0)
        return Read::done;
    char buffer[512];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return Read::more;
    if (got <= 0)
        return Read::done;
    if (feed(state, std::string_view(buffer, static_cast<std::size_t>(got))) == Fed::cancelled)
        return Read::done;
    return Read::more;
}

// Reads standard input until the end, a "cancel" line or a byte on `stop`.
void read_for_cancel(LineState state, int stop)
{
    while (read_once(state, stop) == Read::more) {
    }
}

// How much of what waits on standard input is read before the command starts.
constexpr std::size_t k_first_bytes = 64 * 1024;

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
    // What is there already is read here, on the command's own thread: a cancel line among it
    // is the command's signal before the command begins.
    LineState state;
    for (std::size_t taken = 0; taken < k_first_bytes;) {
        pollfd watched{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
        if (::poll(&watched, 1, 0) <= 0 || (watched.revents & POLLIN) == 0)
            break;
        char buffer[512];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        // The end of input, or the cancel line (SIGINT is then pending for this thread).
        if (got == 0 ||
            feed(state, std::string_view(buffer, static_cast<std::size_t>(got))) == Fed::cancelled)
            return;
        taken += static_cast<std::size_t>(got);
    }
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
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
        ::sigaddset(&blocked, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    try {
        std::promise<void> done;
        m_reader_done = done.get_future();
        std::thread(
            [stop = m_stop_read, state = std::move(state)](std::promise<void> finished) mutable {
                read_for_cancel(std::move(state), stop);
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
