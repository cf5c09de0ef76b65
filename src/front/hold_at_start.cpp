// SIGINT, SIGTERM and SIGHUP held before anything of ours runs: linked into both programs, the
// front and the full one, as an entry of .preinit_array, which the dynamic loader calls once it
// has loaded and relocated the libraries, before any of their initialisers and before the
// program's own static initialisers. Each program's main holds
// them too and decides from there when to let them through; until then a signal stays pending
// instead of ending the process without its reply. What comes earlier (the dynamic loader's own
// work) can only be covered by the starter: see docs/protocol.md.

#include <csignal>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

void hold_at_start(int /*argc*/, char** /*argv*/, char** /*envp*/)
{
    // The kernel's call itself: nothing of the C library or a sanitizer's runtime needs to be
    // ready for it. Its signal set is one bit a signal, signal n at bit n - 1.
    const unsigned long held =
        (1UL << (SIGINT - 1)) | (1UL << (SIGTERM - 1)) | (1UL << (SIGHUP - 1));
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &held, nullptr, sizeof held);
}

} // namespace

extern "C" {
[[gnu::used,
  gnu::section(".preinit_array")]] void (*const larkspur_hold_at_start)(int, char**,
                                                                        char**) = hold_at_start;
}
