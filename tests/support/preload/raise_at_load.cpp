// Preloaded into a program (LD_PRELOAD), raises the signal numbered in $LARKSPUR_RAISE_AT_LOAD
// from its initialiser: a signal that arrives while the libraries and the program are being
// initialised, before main.

#include <csignal>
#include <cstdlib>

namespace {

[[gnu::constructor]] void raise_at_load()
{
    if (const char* number = std::getenv("LARKSPUR_RAISE_AT_LOAD"))
        std::raise(std::atoi(number));
}

} // namespace
