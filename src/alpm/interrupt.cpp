#include "alpm/interrupt.hpp"

#include <atomic>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include <pthread.h>

namespace larkspur {

namespace {

constexpr int k_guarded_signals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t g_received_signal = 0;
int g_guard_depth = 0;
// The handle whose transaction is committing: the only state in which alpm_trans_interrupt is
// accepted. Any other call would only overwrite the handle's error number.
std::atomic<alpm_handle_t*> g_committing{nullptr};
static_assert(std::atomic<alpm_handle_t*>::is_always_lock_free);

extern "C" void on_interrupt_signal(int signal_number)
{
    if (g_received_signal == 0)
        g_received_signal = signal_number;
    if (alpm_handle_t* handle = g_committing.load())
        alpm_trans_interrupt(handle);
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
