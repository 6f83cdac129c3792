
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#endif

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/verified_file.h"

extern char** environ;

namespace kestrane::platform {

namespace {

// Everything exec needs, prepared before fork: after fork only async-signal-safe calls are made.
struct ExecImage {
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string cwd;
    bool search_path;
    int exec_fd;
    int max_fd;
    int output_fd = -1;  // when set, standard output and error go there, and input is empty

    explicit ExecImage(const ProcessSpec& command)
        : search_path(command.program.find('/') == std::string::npos),
          exec_fd(command.verified != nullptr ? static_cast<int>(command.verified->file().native())
                                              : -1) {
        struct rlimit limit;
        max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                     ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                     : 65536;
        argv.push_back(const_cast<char*>(command.program.c_str()));
        for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        for (const std::string& entry : command.environment) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);
        if (command.working_dir) cwd = command.working_dir->string();
    }

    // In the child: becomes the program, or writes errno to `report` and exits.
    [[noreturn]] void exec(int report) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(report);
        if (output_fd >= 0) {
            const int nothing = ::open("/dev/null", O_RDONLY);
            if (nothing < 0 || ::dup2(nothing, 0) < 0 || ::dup2(output_fd, 1) < 0 ||
                ::dup2(output_fd, 2) < 0) {
                fail(report);
            }
        }
        close_inherited_descriptors();
        if (exec_fd >= 0) {
            // A script run through its descriptor is read back via /dev/fd by its interpreter,
            // so this one descriptor must survive the exec.
            if (::fcntl(exec_fd, F_SETFD, 0) != 0) fail(report);
            ::fexecve(exec_fd, argv.data(), envp.data());
            fail(report);
        }
        if (search_path) {
#ifdef __APPLE__
            environ = envp.data();
            ::execvp(argv[0], argv.data());
#else
            ::execvpe(argv[0], argv.data(), envp.data());
#endif
        } else {
            ::execve(argv[0], argv.data(), envp.data());
        }
        fail(report);
    }

    // Marks every descriptor above the standard three close-on-exec (the report pipe already
    // is), whatever flags the library that opened it chose.
    void close_inherited_descriptors() const {
#ifdef CLOSE_RANGE_CLOEXEC
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
        for (int fd = 3; fd < max_fd; ++fd) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }

    [[noreturn]] static void fail(int report) {
        const int error = errno;
        [[maybe_unused]] ssize_t ignored = ::write(report, &error, sizeof error);
        ::_exit(127);
    }
};

// Reads the child's exec report: 0 when exec succeeded (the pipe closed on exec).
int read_exec_report(int fd) {
    int error = 0;
    ssize_t n;
    do {
        n = ::read(fd, &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace

std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

namespace {

// Forks a child in a session of its own that execs the program, or, with `via_grandchild`, forks
// once more so that the system adopts the program and nobody needs to reap it.
pid_t spawn(const ProcessSpec& command, bool via_grandchild, int output_fd = -1) {
    ExecImage image(command);
    image.output_fd = output_fd;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_errno(command.program);
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw FileSystemError(std::error_code(error, std::generic_category()), command.program);
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::setsid();
        if (via_grandchild) {
            const pid_t grandchild = ::fork();
            if (grandchild < 0) ExecImage::fail(pipe_fds[1]);
            if (grandchild > 0) ::_exit(0);
        }
        image.exec(pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    const int error = read_exec_report(pipe_fds[0]);
    if (via_grandchild || error != 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (error != 0) {
        throw FileSystemError(std::error_code(error, std::generic_category()), command.program);
    }
    return child;
}

}  // namespace

void start_independent_process(const ProcessSpec& command) {
    spawn(command, true);
}

std::unique_ptr<ChildProcess> start_child_process(const ProcessSpec& command) {
    const pid_t pid = spawn(command, false);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, 0));
}

ChildProcess::~ChildProcess() {
    // Reaped if it has ended meanwhile; one that still runs is left alone.
    try {
        poll();
    } catch (...) {
    }
}

std::optional<int> ChildProcess::poll() {
    if (exit_code_) return exit_code_;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return std::nullopt;
    if (result < 0 && errno == ECHILD) {
        // No longer ours to wait for: it has ended and the system reaped it.
        exit_code_ = kUnknownExitCode;
        return exit_code_;
    }
    if (result < 0) throw_errno("process " + std::to_string(id_));
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return exit_code_;
}

void ChildProcess::kill() {
    // Once reaped, the number may already be another program's.
    if (poll()) return;
    if (::kill(static_cast<pid_t>(id_), SIGKILL) != 0 && errno != ESRCH) {
        throw_errno("process " + std::to_string(id_));
    }
}

std::optional<CommandOutput> run_hidden_command(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds timeout) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    ProcessSpec command;
    command.program = program;
    command.args = args;
    command.environment = current_environment();
    pid_t child;
    try {
        child = spawn(command, false, pipe_fds[1]);
    } catch (const std::exception&) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::nullopt;
    }
    ::close(pipe_fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    CommandOutput result;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd entry{pipe_fds[0], POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // every writer has gone
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (timed_out) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return std::nullopt;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

}  // namespace kestrane::platform
