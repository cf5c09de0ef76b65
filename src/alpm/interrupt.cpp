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

#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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
std::vector<const std::function<AbandonFinish(const Error&)>*> g_abandon_steps;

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

// The thread that downloads, and the pipe on which it says that it stands still.
pthread_t g_downloader{};
pid_t g_downloader_tid = 0;
int g_stopped_pipe[2] = {-1, -1};
// /proc/self/task/TID/children of the downloading thread, made while allocating is still safe.
std::string g_downloader_children;
// The signal that stops the downloading thread, and the action it had before.
int stop_signal()
{
    return SIGRTMIN;
}
struct sigaction g_previous_stop_action {};

// Stops the thread it is delivered to for good (only SIGKILL, and the process's exit, end it).
[[noreturn]] void stand_still()
{
    const char stopped = 's';
    (void)!::write(g_stopped_pipe[1], &stopped, 1);
    sigset_t everything;
    sigfillset(&everything);
    for (;;)
        ::sigsuspend(&everything);
}

extern "C" void on_stop_signal(int /*signal_number*/)
{
    stand_still();
}

// Whether `text` ends with `suffix` / starts with `prefix`, without the library.
bool ends_with(const char* text, const char* suffix)
{
    const std::size_t length = std::strlen(text);
    const std::size_t suffix_length = std::strlen(suffix);
    return length >= suffix_length && std::strcmp(text + length - suffix_length, suffix) == 0;
}

bool starts_with(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Calls `each` with the name of every entry of the open directory `directory` (not . and ..),
// with system calls alone: readdir may allocate.
template <class Each> void for_each_entry(int directory, Each each)
{
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer);
        if (got <= 0)
            return;
        for (long offset = 0; offset < got;) {
            struct Entry {
                std::uint64_t inode;
                std::int64_t next;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(buffer + offset);
            offset += entry->length;
            if (std::strcmp(entry->name, ".") != 0 && std::strcmp(entry->name, "..") != 0)
                each(entry->name);
        }
    }
}

// A decimal number, or -1.
long number_of(const char* text)
{
    if (*text == '\0')
        return -1;
    long value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9' || value > 1'000'000'000L)
            return -1;
        value = value * 10 + (*text - '0');
    }
    return value;
}

// Ends the processes the downloading thread started (libalpm's sandboxed download) and waits
// for them to be gone, so that none writes into the sync directory any more.
void end_download_processes()
{
    const int children = ::open(g_downloader_children.c_str(), O_RDONLY | O_CLOEXEC);
    if (children < 0)
        return;
    char text[512];
    ssize_t got = 0;
    while ((got = ::read(children, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    ::close(children);
    if (got <= 0)
        return;
    text[got] = '\0';
    for (char* cursor = text; *cursor != '\0';) {
        char* end = cursor;
        while (*end >= '0' && *end <= '9')
            ++end;
        const char separator = *end;
        *end = '\0';
        if (const long pid = number_of(cursor); pid > 0) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            while (::waitpid(static_cast<pid_t>(pid), nullptr, __WALL) < 0 && errno == EINTR) {
            }
        }
        if (separator == '\0')
            break;
        cursor = end + 1;
    }
}

// Stops the downloading thread where it stands and waits (a while) until it says so.
void stop_downloader()
{
    if (::pthread_kill(g_downloader, stop_signal()) == 0) {
        pollfd stopped{.fd = g_stopped_pipe[0], .events = POLLIN, .revents = 0};
        while (::poll(&stopped, 1, 2000) < 0 && errno == EINTR) {
        }
    }
    end_download_processes();
}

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
    std::vector<AbandonFinish> finishes;
    {
        const std::lock_guard lock(g_steps_mutex);
        finishes.reserve(g_abandon_steps.size());
        for (auto step = g_abandon_steps.rbegin(); step != g_abandon_steps.rend(); ++step)
            finishes.push_back((**step)(error));
        // The steps' owners stay where they are: the downloading thread stops now.
        stop_downloader();
        for (const auto& finish : finishes)
            if (finish)
                finish();
    }
    ::_exit(1);
}

} // namespace

AbandonableDownload::AbandonableDownload(std::string context) : m_context(std::move(context))
{
    if (g_guard_depth == 0 || ::pipe2(g_abandon_pipe, O_CLOEXEC) != 0)
        return;
    if (::pipe2(g_stopped_pipe, O_CLOEXEC) != 0) {
        ::close(g_abandon_pipe[0]);
        ::close(g_abandon_pipe[1]);
        g_abandon_pipe[0] = g_abandon_pipe[1] = -1;
        return;
    }
    g_downloader = ::pthread_self();
    g_downloader_tid = ::gettid();
    g_downloader_children = "/proc/self/task/" + std::to_string(g_downloader_tid) + "/children";
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigfillset(&stop.sa_mask);
    sigaction(stop_signal(), &stop, &g_previous_stop_action);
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

void AbandonableDownload::download_ended()
{
    if (!g_abandoner.joinable() || ::gettid() != g_downloader_tid)
        return;
    int downloading = k_downloading;
    if (g_download_state.compare_exchange_strong(downloading, k_no_download))
        (void)!::write(g_abandon_pipe[1], "q", 1);
    else if (downloading == k_abandoning)
        stand_still();
}

AbandonableDownload::~AbandonableDownload()
{
    if (!g_abandoner.joinable())
        return;
    int downloading = k_downloading;
    if (g_download_state.compare_exchange_strong(downloading, k_no_download))
        (void)!::write(g_abandon_pipe[1], "q", 1);
    // Abandoning: the thread stops this one and ends the process.
    g_abandoner.join();
    sigaction(stop_signal(), &g_previous_stop_action, nullptr);
    for (int* pipe : {g_abandon_pipe, g_stopped_pipe}) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        pipe[0] = pipe[1] = -1;
    }
}

AbandonStep::AbandonStep(std::function<AbandonFinish(const Error&)> step) : m_step(std::move(step))
{
    const std::lock_guard lock(g_steps_mutex);
    g_abandon_steps.push_back(&m_step);
}

AbandonStep::~AbandonStep()
{
    const std::lock_guard lock(g_steps_mutex);
    std::erase(g_abandon_steps, &m_step);
}

namespace {

// Removes `lock_file` when one of this process's descriptors is open on it: libalpm holds it open
// from the moment it makes it until it removes it (a lock file we do not hold is another run's).
void remove_held_lock(const char* lock_file)
{
    struct stat lock {};
    if (::stat(lock_file, &lock) != 0)
        return;
    const int descriptors = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptors < 0)
        return;
    bool removed = false;
    for_each_entry(descriptors, [&](const char* name) {
        const long fd = number_of(name);
        struct stat open_file {};
        if (fd < 0 || fd == descriptors || ::fstat(static_cast<int>(fd), &open_file) != 0 ||
            open_file.st_dev != lock.st_dev || open_file.st_ino != lock.st_ino)
            return;
        if (!removed)
            removed = ::unlink(lock_file) == 0;
    });
    ::close(descriptors);
}

// Removes the download-XXXXXX directory `name` of `directory` with the files in it (a sandboxed
// download's process is gone by then); whether it went.
bool remove_download_dir(int directory, const char* name)
{
    const int inner = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner >= 0) {
        for (int pass = 0; pass < 8; ++pass) {
            bool removed = false;
            for_each_entry(inner, [&](const char* file) {
                removed = ::unlinkat(inner, file, 0) == 0 || removed;
            });
            if (!removed)
                break;
            ::lseek(inner, 0, SEEK_SET);
        }
        ::close(inner);
    }
    return ::unlinkat(directory, name, AT_REMOVEDIR) == 0;
}

// Calls `each` with the entries of `directory` until a pass over them removes nothing: entries
// removed while the directory is read may hide others.
template <class Each> void remove_entries(int directory, Each each)
{
    for (int pass = 0; pass < 8; ++pass) {
        bool any = false;
        for_each_entry(directory, [&](const char* name) { any = each(name) || any; });
        if (!any)
            break;
        ::lseek(directory, 0, SEEK_SET);
    }
}

} // namespace

void abandon_refresh_files(const char* lock_file, const char* sync_dir)
{
    remove_held_lock(lock_file);
    const int directory = ::open(sync_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return;
    remove_entries(directory, [&](const char* name) {
        if (ends_with(name, ".part"))
            return ::unlinkat(directory, name, 0) == 0;
        if (starts_with(name, "download-"))
            return remove_download_dir(directory, name);
        return false;
    });
    ::close(directory);
}

void abandon_package_files(const PackageDownloadFiles& files)
{
    remove_held_lock(files.lock_file.c_str());
    for (const auto& cache_dir : files.cache_dirs) {
        const int directory = ::open(cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0)
            continue;
        for (const auto& name : files.partial_names)
            ::unlinkat(directory, name.c_str(), 0);
        remove_entries(directory, [&](const char* name) {
            if (!starts_with(name, "download-"))
                return false;
            for (const auto& earlier : files.earlier_download_dirs)
                if (earlier.size() == cache_dir.size() + std::strlen(name) &&
                    starts_with(earlier.c_str(), cache_dir.c_str()) &&
                    std::strcmp(earlier.c_str() + cache_dir.size(), name) == 0)
                    return false;
            return remove_download_dir(directory, name);
        });
        ::close(directory);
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
