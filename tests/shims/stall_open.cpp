// Preloaded into a program under test: a stand-in for a file system that stops answering, which
// no real file can be made to do on demand. Opening the path named by $STALL_OPEN_PATH writes
// "stalled" to standard output and waits until a signal ends the process; every other open goes
// on as usual. The 64-bit names are caught too: a build with _FILE_OFFSET_BITS=64 calls those.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

void stall_if_asked(const char* path)
{
    const char* stalled = std::getenv("STALL_OPEN_PATH");
    if (stalled == nullptr || path == nullptr || std::strcmp(path, stalled) != 0)
        return;
    constexpr char k_note[] = "stalled\n";
    (void)::write(STDOUT_FILENO, k_note, sizeof k_note - 1);
    for (;;)
        ::pause();
}

mode_t mode_of(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

} // namespace

extern "C" int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    stall_if_asked(path);
    using Open = int (*)(const char*, int, ...);
    static const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
    return real(path, flags, mode);
}

extern "C" int openat(int dir_fd, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    stall_if_asked(path);
    using OpenAt = int (*)(int, const char*, int, ...);
    static const auto real = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
    return real(dir_fd, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    stall_if_asked(path);
    using Open = int (*)(const char*, int, ...);
    static const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open64"));
    return real(path, flags, mode);
}

extern "C" int openat64(int dir_fd, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    stall_if_asked(path);
    using OpenAt = int (*)(int, const char*, int, ...);
    static const auto real = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat64"));
    return real(dir_fd, path, flags, mode);
}
