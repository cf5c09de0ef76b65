/*
 * Starts child programs and collects everything they print, for tests that drive the back end and
 * pacman. The run functions build an argument list and extra environment variables, then end in
 * spawn_and_collect, which makes the pipes, spawns, closes the parent's copies of the child's
 * ends, drains both outputs and only then reaps the child. A callback can follow standard output
 * while it grows, to stop reading it or to feed the child's input. Failures of the system calls
 * checked here become exceptions, while a child's own failure is reported in its result.
 */
#include "fixture.hpp"

#include "core/file_io.hpp"
#include "files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace larkspur::fixture {

namespace {

struct Pipe {
    FileDescriptor read_end;
    FileDescriptor write_end;
};

// Close-on-exec, so that a child spawned by another thread does not hold our write end open and
// keep us waiting for an end of file that never comes.
Pipe open_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// The parent's environment with `extra` laid over it. An inherited entry whose name is in `extra`
// is dropped, not left beside the new one, because a lookup in an environment with duplicates may
// find the old value. With LC_ALL=C in `extra`, an inherited LC_ALL=de_DE is skipped and LC_ALL=C
// is appended.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra)
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos &&
            extra.contains(std::string(text.substr(0, equals)))) {
            continue;
        }
        entries.emplace_back(text);
    }
    for (const auto& [key, value] : extra) {
        entries.push_back(key + "=" + value);
    }
    return entries;
}

// The null-terminated pointer array that exec-style calls expect. The pointers lead into
// `strings`, so that vector must outlive the result and stay unmodified until the spawn is done.
std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Ties the spawn actions to a scope, so they are also destroyed when an exception leaves it. Not
// copyable, since two owners would destroy the same actions twice.
class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&m_actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { ::posix_spawn_file_actions_destroy(&m_actions); }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

// Reads both pipes as data arrives: a child that fills one pipe while we block on the other
// would otherwise never finish.
void drain(FileDescriptor& out, FileDescriptor& err, RunResult& result, pid_t pid,
           const std::function<Watch(int, std::string_view)>& watch)
{
    char buffer[65536];
    // A closed end has a negative descriptor, which poll skips and leaves with no events. The loop
    // therefore goes on with the other pipe alone and ends when both are closed.
    while (out.get() >= 0 || err.get() >= 0) {
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up without data shows up as a
            // read of 0, which closes this end below.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                (i == 0 ? out : err).close();
                continue;
            }
            (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(count));
            // The callback gets all standard output so far, not just the new piece, so a text
            // split over two reads can still be found. Closing our end here makes the child's
            // later writes to standard output fail, while standard error is still read to its end.
            if (i == 0 && watch && watch(pid, result.out) == Watch::close_stdout) {
                out.close();
            }
        }
    }
}

// Reaps the child and gives its exit code, or -1 when a signal ended it. A wait interrupted by a
// signal is taken up again.
int wait_for_exit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

RunResult run_process(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env)
{
    return run_process_watched(argv, env, {});
}

namespace {

// The child's standard input is `input` when it is open, else /dev/null.
RunResult spawn_and_collect(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& env,
                            const std::function<Watch(int pid, std::string_view out)>& watch,
                            FileDescriptor input)
{
    if (argv.empty()) {
        throw std::runtime_error("run_process: no program given");
    }
    Pipe out = open_pipe();
    Pipe err = open_pipe();

    FileActions actions;
    if (input.is_open())
        ::posix_spawn_file_actions_adddup2(actions.get(), input.get(), STDIN_FILENO);
    else
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err.write_end.get(), STDERR_FILENO);

    // Copies, because the spawn call takes pointers to mutable characters; they live to the end of
    // the function and so outlast the pointer arrays.
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = merged_environment(env);
    std::vector<char*> c_arguments = c_strings(arguments);
    std::vector<char*> c_environment = c_strings(environment);

    pid_t pid = 0;
    // A name with a slash is run as the path it is; a bare one such as pacman is looked up in
    // PATH.
    const bool has_slash = argv.front().find('/') != std::string::npos;
    const int spawned = has_slash ? ::posix_spawn(&pid, c_arguments[0], actions.get(), nullptr,
                                                  c_arguments.data(), c_environment.data())
                                  : ::posix_spawnp(&pid, c_arguments[0], actions.get(), nullptr,
                                                   c_arguments.data(), c_environment.data());
    // The child has its own duplicates by now. Were our write ends kept open, drain would never
    // see an end of file, even after the child is gone.
    out.write_end.close();
    err.write_end.close();
    input.close();
    // posix_spawn returns the error number instead of setting errno, so the message is made from
    // the returned value.
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(spawned));
    }

    RunResult result;
    // Draining comes before waiting: a child blocked on a full pipe would never exit.
    drain(out.read_end, err.read_end, result, pid, watch);
    result.exit_code = wait_for_exit(pid);
    return result;
}

} // namespace

RunResult run_process_watched(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env,
                              const std::function<Watch(int pid, std::string_view out)>& watch)
{
    return spawn_and_collect(argv, env, watch, FileDescriptor());
}

// Tries a chroot to the root directory it already has, which changes nothing but needs the
// privilege. The child leaves through _exit, so the exit handlers and buffered output inherited
// from the test program do not run twice.
bool can_run_scriptlets()
{
    // In a child, so that this process keeps its root.
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::_exit(::chroot("/") == 0 ? 0 : 1);
    }
    return wait_for_exit(pid) == 0;
}

RunResult run_backend(const System& system, const std::vector<std::string>& operands)
{
    return run_backend_watched(system, operands, {});
}

RunResult run_backend_watched(const System& system, const std::vector<std::string>& operands,
                              const std::function<Watch(int pid, std::string_view out)>& watch)
{
    std::vector<std::string> argv{LARKSPUR_BACKEND_PATH};
    argv.insert(argv.end(), operands.begin(), operands.end());
    return run_process_watched(
        argv,
        {{"LARKSPUR_CONFIG", system.settings_file().string()},
         {"LSAN_OPTIONS", "suppressions=" LARKSPUR_LSAN_SUPPRESSIONS ":print_suppressions=0"}},
        watch);
}

// `feed` is asked only when output arrives, so a child that reads before it prints needs `first`.
// That text is written before the child exists and has to fit into the pipe's buffer. A child that
// reads to the end of its input finishes only once `feed` has asked for close.
RunResult run_backend_fed(const System& system, const std::vector<std::string>& operands,
                          const std::function<Feed(std::string_view out)>& feed,
                          std::string_view first)
{
    std::vector<std::string> argv{LARKSPUR_BACKEND_PATH};
    argv.insert(argv.end(), operands.begin(), operands.end());
    Pipe input = open_pipe();
    if (!first.empty() && ::write(input.write_end.get(), first.data(), first.size()) < 0)
        throw std::runtime_error(std::string("writing to the pipe: ") + std::strerror(errno));
    // The child may end without reading what is written: a write must fail, not kill us.
    ::signal(SIGPIPE, SIG_IGN);
    // Shared because std::function needs a callable that can be copied.
    auto writer = std::make_shared<FileDescriptor>(std::move(input.write_end));
    const auto watch = [&feed, writer](int, std::string_view out) {
        const Feed next = feed(out);
        if (writer->is_open() && !next.text.empty())
            (void)::write(writer->get(), next.text.data(), next.text.size());
        if (next.close)
            writer->close();
        return Watch::keep_reading;
    };
    return spawn_and_collect(
        argv,
        {{"LARKSPUR_CONFIG", system.settings_file().string()},
         {"LSAN_OPTIONS", "suppressions=" LARKSPUR_LSAN_SUPPRESSIONS ":print_suppressions=0"}},
        watch, std::move(input.read_end));
}

RunResult run_pacman(const System& system, const std::vector<std::string>& operands)
{
    // For a plain user the whole command becomes fakeroot -- pacman --config FILE OPERANDS; for
    // root it starts at pacman.
    std::vector<std::string> argv{"pacman", "--config", system.pacman_conf().string()};
    // pacman refuses to change a system unless it runs as root, even one in a temporary
    // directory of our own; a plain user (a package build's check()) gets fakeroot's root.
    if (::geteuid() != 0)
        argv.insert(argv.begin(), {"fakeroot", "--"});
    argv.insert(argv.end(), operands.begin(), operands.end());
    // The C locale keeps pacman's field names and messages untranslated, whatever the language of
    // the caller.
    return run_process(argv, {{"LC_ALL", "C"}, {"COLUMNS", "0"}});
}

namespace {

class ProgramsCopy {
public:
    ProgramsCopy()
    {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "larkspur-programs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
        // mkdtemp has replaced the X characters in place, so `pattern` now holds the real name.
        // The directory is created with mode 0700 and is widened to 0755 next, so that other users
        // can enter it and run the copies.
        m_dir = pattern;
        fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
        // The front finds the full program beside itself.
        for (const fs::path program : {LARKSPUR_BACKEND_PATH, LARKSPUR_FULL_BACKEND_PATH})
            fs::copy_file(program, m_dir / program.filename());
        m_front = m_dir / fs::path(LARKSPUR_BACKEND_PATH).filename();
    }
    ~ProgramsCopy()
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    ProgramsCopy(const ProgramsCopy&) = delete;
    ProgramsCopy& operator=(const ProgramsCopy&) = delete;

    const std::filesystem::path& front() const { return m_front; }

private:
    std::filesystem::path m_dir;
    std::filesystem::path m_front;
};

} // namespace

// The copy is made on the first call and shared by later ones; it is removed when the test program
// exits, so the returned path stays valid until then.
const std::filesystem::path& backend_for_other_users()
{
    static const ProgramsCopy copy;
    return copy.front();
}

// Signal 0 delivers nothing and only checks that the process exists. An error other than ESRCH,
// such as EPERM for another user's process, still means it is there. Reading stops at the first
// word that is not a number.
std::vector<int> surviving_pids(const std::filesystem::path& pid_file)
{
    std::vector<int> alive;
    std::istringstream pids(read_file(pid_file));
    for (pid_t pid = 0; pids >> pid;)
        if (::kill(pid, 0) == 0 || errno != ESRCH)
            alive.push_back(pid);
    return alive;
}

} // namespace larkspur::fixture
