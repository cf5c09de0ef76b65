// larkspur-peak-rss COMMAND [ARG...]: runs COMMAND with standard input and output on /dev/null
// (its standard error stays) and prints "<peak resident set size in KiB> <exit status>", so that
// bench/run can compare the peak memory of two programs without GNU time.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: larkspur-peak-rss COMMAND [ARG...]\n");
        return 2;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "larkspur-peak-rss: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
        }
        execvp(argv[1], argv + 1);
        std::fprintf(stderr, "larkspur-peak-rss: cannot run %s: %s\n", argv[1],
                     std::strerror(errno));
        _exit(127);
    }

    int status = 0;
    rusage usage{};
    // The usage of this one child, grandchildren it waited for included, as GNU time reports it.
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "larkspur-peak-rss: wait4: %s\n", std::strerror(errno));
            return 1;
        }
    }
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%ld %d\n", usage.ru_maxrss, exit_status);
    return 0;
}
