#include "alpm/interrupt.hpp"

#include <atomic>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace larkspur {

namespace {

constexpr int k_guarded_signals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t g_received_signal = 0;
int g_guard_depth = 0;
// The handle whose transaction is committing: the only state in which alpm_trans_interrupt is
// accepted. Any other call would only overwrite the handle's error number.
std::atomic<alpm_handle_t*> g_committing{nullptr};
static_assert(std::atomic<alpm_handle_t*>::is_always_lock_free);

// Whether a download may be abandoned, and the pipe that wakes the thread that abandons it.
enum DownloadState : int { k_no_download, k_downloading, k_abandoning };
std::atomic<int> g_download_state{k_no_download};
static_assert(std::atomic<int>::is_always_lock_free);
int g_abandon_pipe[2] = {-1, -1};

std::mutex g_steps_mutex;
std::vector<const std::function<void(const Error&)>*> g_abandon_steps;

extern "C" void on_interrupt_signal(int signal_number)
{
    const int saved_errno = errno;
    if (g_received_signal == 0)
        g_received_signal = signal_number;
    if (alpm_handle_t* handle = g_committing.load())
        alpm_trans_interrupt(handle);
    int downloading = k_downloading;
    if (g_download_state.compare_exchange_strong(downloading, k_abandoning)) {
        const char wake = 'a';
        (void)!::write(g_abandon_pipe[1], &wake, 1);
    }
    errno = saved_errno;
}

std::string_view signal_name(int signal_number)
{
    switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

std::atomic<bool> g_transaction_done{false};

void set_interrupt_mask(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : k_guarded_signals)
        sigaddset(&set, signal_number);
    pthread_sigmask(how, &set, nullptr);
}

} // namespace

void hold_interrupt_signals()
{
    set_interrupt_mask(SIG_BLOCK);
}

void release_interrupt_signals()
{
    set_interrupt_mask(SIG_UNBLOCK);
}

// libalpm accepts an interruption only once the commit has reached its packages; a signal that
// came earlier (while downloading, checking, or running the pre-transaction hooks) is passed on
// at the transaction's start, so that not one package is touched.
void note_transaction_event(std::underlying_type_t<alpm_event_type_t> type)
{
    if (type == ALPM_EVENT_TRANSACTION_START && g_received_signal != 0) {
        if (alpm_handle_t* handle = g_committing.load())
            alpm_trans_interrupt(handle);
    } else if (type == ALPM_EVENT_TRANSACTION_DONE) {
        g_transaction_done.store(true);
    }
}

namespace {

std::thread g_abandoner;

// Waits for the handler's byte ('a': abandon) or the download's end ('q').
void abandon_when_woken(std::string context)
{
    char byte = 0;
    while (::read(g_abandon_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (byte != 'a')
        return;
    Error error = SignalGuard::check().error();
    error = std::move(error).with_context(context);
    {
        const std::lock_guard lock(g_steps_mutex);
        for (auto step = g_abandon_steps.rbegin(); step != g_abandon_steps.rend(); ++step)
            (**step)(error);
    }
    ::_exit(1);
}

} // namespace

AbandonableDownload::AbandonableDownload(std::string context) : m_context(std::move(context))
{
    if (g_guard_depth == 0 || ::pipe2(g_abandon_pipe, O_CLOEXEC) != 0)
        return;
    // The thread must not take the signals: they belong to the thread that downloads.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    g_abandoner = std::thread(abandon_when_woken, m_context);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    g_download_state.store(k_downloading);
    // One that came before the download began is abandoned at once.
    if (SignalGuard::received()) {
        int downloading = k_downloading;
        if (g_download_state.compare_exchange_strong(downloading, k_abandoning))
            (void)!::write(g_abandon_pipe[1], "a", 1);
    }
}

AbandonableDownload::~AbandonableDownload()
{
    if (!g_abandoner.joinable())
        return;
    int downloading = k_downloading;
    if (g_download_state.compare_exchange_strong(downloading, k_no_download))
        (void)!::write(g_abandon_pipe[1], "q", 1);
    // Abandoning: the thread ends the process.
    g_abandoner.join();
    ::close(g_abandon_pipe[0]);
    ::close(g_abandon_pipe[1]);
    g_abandon_pipe[0] = g_abandon_pipe[1] = -1;
}

AbandonStep::AbandonStep(std::function<void(const Error&)> step) : m_step(std::move(step))
{
    const std::lock_guard lock(g_steps_mutex);
    g_abandon_steps.push_back(&m_step);
}

AbandonStep::~AbandonStep()
{
    const std::lock_guard lock(g_steps_mutex);
    std::erase(g_abandon_steps, &m_step);
}

Committing::Committing(alpm_handle_t* handle)
{
    g_transaction_done.store(false);
    g_committing.store(handle);
}

Committing::~Committing()
{
    g_committing.store(nullptr);
}

bool Committing::transaction_done()
{
    return g_transaction_done.load();
}

SignalGuard::SignalGuard()
{
    if (g_guard_depth++ > 0)
        return;
    m_outermost = true;
    g_received_signal = 0;
    struct sigaction action {};
    action.sa_handler = on_interrupt_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : k_guarded_signals)
        sigaddset(&action.sa_mask, signal_number);
    // Restarted system calls: libalpm's reads and writes are not all prepared for EINTR.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(k_guarded_signals); ++i)
        sigaction(k_guarded_signals[i], &action, &m_previous[i]);
}

SignalGuard::~SignalGuard()
{
    --g_guard_depth;
    if (!m_outermost)
        return;
    for (std::size_t i = 0; i < std::size(k_guarded_signals); ++i)
        sigaction(k_guarded_signals[i], &m_previous[i], nullptr);
}

std::optional<int> SignalGuard::received()
{
    const int signal_number = g_received_signal;
    return signal_number != 0 ? std::optional<int>(signal_number) : std::nullopt;
}

Result<> SignalGuard::check()
{
    if (const auto signal_number = received())
        return fail("interrupted by " + std::string(signal_name(*signal_number)));
    return {};
}

} // namespace larkspur
