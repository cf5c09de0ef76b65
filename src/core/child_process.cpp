#include "core/child_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/process/v2.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace larkspur {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> listeners;
};

CancellationToken::CancellationToken() : m_state(std::make_shared<State>()) {}

void CancellationToken::cancel() const
{
    // Listeners run under the lock, so that a subscription that goes away waits for its
    // listener to return instead of leaving it running on freed state.
    const std::lock_guard lock(m_state->mutex);
    if (m_state->cancelled.exchange(true))
        return;
    for (auto& [id, listener] : m_state->listeners)
        listener();
    m_state->listeners.clear();
}

bool CancellationToken::cancelled() const
{
    return m_state->cancelled.load();
}

CancellationToken::Subscription CancellationToken::on_cancel(std::function<void()> listener) const
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->cancelled.load()) {
        lock.unlock();
        listener();
        return Subscription(m_state, 0);
    }
    const std::uint64_t id = m_state->next_id++;
    m_state->listeners.emplace(id, std::move(listener));
    return Subscription(m_state, id);
}

CancellationToken::Subscription::Subscription(std::shared_ptr<State> state, std::uint64_t id)
    : m_state(std::move(state)), m_id(id)
{
}

CancellationToken::Subscription::Subscription(Subscription&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(std::exchange(other.m_id, 0))
{
}

CancellationToken::Subscription::~Subscription()
{
    if (m_state == nullptr || m_id == 0)
        return;
    const std::lock_guard lock(m_state->mutex);
    m_state->listeners.erase(m_id);
}

namespace {

// How long the child's process group gets to end after SIGTERM before it gets SIGKILL.
constexpr auto k_term_grace = std::chrono::seconds(2);

// Puts the child into a process group of its own, before exec, so that ending the group
// reaches whatever the child started and nothing else.
struct OwnProcessGroup {
    template <class Launcher>
    bp::error_code on_exec_setup(Launcher&, const bp::filesystem::path&, const char* const*&)
    {
        if (::setpgid(0, 0) != 0)
            return {errno, bp::system_category()};
        return {};
    }
};

// Reads one of the child's pipes to its end, handing over each complete line as it arrives.
asio::awaitable<void> read_lines(asio::readable_pipe& pipe, OutputStream stream,
                                 const LineCallback& on_line, std::string& keep,
                                 std::size_t keep_limit, bp::error_code& error)
{
    std::vector<char> buffer(8192);
    std::string partial;
    for (;;) {
        auto [ec, count] = co_await pipe.async_read_some(asio::buffer(buffer),
                                                         asio::as_tuple(asio::use_awaitable));
        const std::string_view chunk(buffer.data(), count);
        keep.append(chunk);
        if (keep.size() > keep_limit)
            keep.erase(0, keep.size() - keep_limit);
        partial.append(chunk);
        std::size_t start = 0;
        for (auto end = partial.find('\n'); end != std::string::npos;
             end = partial.find('\n', start)) {
            if (on_line)
                on_line(stream, std::string_view(partial).substr(start, end - start));
            start = end + 1;
        }
        partial.erase(0, start);
        if (ec) {
            if (ec != asio::error::eof)
                error = ec;
            break;
        }
    }
    if (!partial.empty() && on_line)
        on_line(stream, partial);
}

// Waits until no process of group `group` is left, reaping those that became ours: a process
// the child's end orphaned is reparented to us (we are a subreaper) and would linger as a
// zombie otherwise.
asio::awaitable<void> reap_group(pid_t group)
{
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
        int status = 0;
        while (::waitpid(-group, &status, WNOHANG) > 0) {
        }
        if (::kill(-group, 0) != 0)
            break;
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

std::int32_t exit_status_of(int native)
{
    if (WIFEXITED(native))
        return WEXITSTATUS(native);
    if (WIFSIGNALED(native))
        return 128 + WTERMSIG(native);
    return -1;
}

enum class StopReason { none, timed_out, cancelled };

// What the run and its watcher share. Held by shared pointer: a cancellation posted from the
// token's listener may still be queued when the run has ended.
struct StopState {
    explicit StopState(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    StopReason reason = StopReason::none;
    bool finished = false;
};

} // namespace

asio::awaitable<ChildResult> run_child(const asio::any_io_executor& executor,
                                       const ChildCommand& command, const ChildOptions& options)
{
    using namespace asio::experimental::awaitable_operators;
    using Failed = std::unexpected<ChildFailure>;

    if (options.token && options.token->cancelled())
        co_return Failed(child_failure::Cancelled{});
    if (!command.program.is_absolute())
        co_return Failed(
            child_failure::StartFailed{std::make_error_code(std::errc::invalid_argument)});

    asio::readable_pipe out_read(executor);
    asio::writable_pipe out_write(executor);
    asio::readable_pipe err_read(executor);
    asio::writable_pipe err_write(executor);
    bp::error_code ec;
    asio::connect_pipe(out_read, out_write, ec);
    if (ec)
        co_return Failed(child_failure::StartFailed{ec});
    asio::connect_pipe(err_read, err_write, ec);
    if (ec)
        co_return Failed(child_failure::StderrUnavailable{});

    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    bp::posix::default_launcher launcher;
    auto child = launcher(executor, ec, bp::filesystem::path(command.program.string()),
                          command.args, bp::process_stdio{nullptr, out_write, err_write},
                          bp::process_environment(command.environment), OwnProcessGroup{});
    out_write.close();
    err_write.close();
    if (ec)
        co_return Failed(child_failure::StartFailed{ec});
    const pid_t group = child.id();
    // Also from this side, so that a kill right after the start cannot miss the group.
    ::setpgid(group, group);

    auto stop = std::make_shared<StopState>(executor);
    stop->timer.expires_at(options.limit ? std::chrono::steady_clock::now() + *options.limit
                                         : asio::steady_timer::time_point::max());
    std::optional<CancellationToken::Subscription> subscription;
    if (options.token)
        subscription.emplace(options.token->on_cancel([stop, executor] {
            asio::post(executor, [stop] {
                if (stop->finished || stop->reason != StopReason::none)
                    return;
                stop->reason = StopReason::cancelled;
                stop->timer.cancel();
            });
        }));

    ChildExit exit;
    int native_status = 0;
    bp::error_code wait_error;

    auto wait_for_exit = [&]() -> asio::awaitable<void> {
        auto [error, code] = co_await child.async_wait(asio::as_tuple(asio::use_awaitable));
        wait_error = error;
        native_status = child.native_exit_code();
        (void)code;
        // What the child left running in its group would keep the pipes open: end it.
        ::kill(-group, SIGKILL);
        stop->finished = true;
        stop->timer.cancel();
    };
    auto watch = [&]() -> asio::awaitable<void> {
        if (stop->finished)
            co_return;
        auto [error] = co_await stop->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (stop->finished)
            co_return;
        if (!error)
            stop->reason = StopReason::timed_out;
        ::kill(-group, SIGTERM);
        stop->timer.expires_after(k_term_grace);
        co_await stop->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!stop->finished)
            ::kill(-group, SIGKILL);
    };
    bp::error_code out_error;
    bp::error_code err_error;
    co_await (read_lines(out_read, OutputStream::out, options.on_line, exit.out, options.keep_out,
                         out_error) &&
              read_lines(err_read, OutputStream::err, options.on_line, exit.err, options.keep_err,
                         err_error) &&
              wait_for_exit() && watch());
    co_await reap_group(group);
    subscription.reset();

    if (stop->reason == StopReason::cancelled)
        co_return Failed(child_failure::Cancelled{});
    if (stop->reason == StopReason::timed_out)
        co_return Failed(child_failure::TimedOut{});
    if (wait_error)
        co_return Failed(child_failure::StartFailed{wait_error});
    if (err_error)
        co_return Failed(child_failure::StderrUnavailable{});
    if (out_error)
        co_return Failed(child_failure::StartFailed{out_error});
    exit.status = exit_status_of(native_status);
    co_return exit;
}

} // namespace larkspur
