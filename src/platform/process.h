#pragma once

// Starting programs without a shell: an argument list, a working folder and an environment. A
// started program inherits no handle of ours but the standard three: neither the log nor the
// peer sockets.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::platform {

class VerifiedFile;

struct ProcessSpec {
    std::string program;            // run as given: a path, or a name looked up in PATH
    std::vector<std::string> args;  // arguments after the program itself
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::string> environment;  // "NAME=value" entries; the whole environment
    // When set, exactly this file runs (the one whose content was checked through it), whatever
    // now sits at `program`, which then serves only as the program's own name.
    const VerifiedFile* verified = nullptr;
};

// The calling process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// The exit code of a program that has ended without the system keeping its status (on POSIX,
// when SIGCHLD is ignored, ended children are reaped at once).
inline constexpr int kUnknownExitCode = -1000;

// What poll() reports for a program ended by ChildProcess::kill(): minus SIGKILL on POSIX, and
// the exit code that Windows is given for it.
inline constexpr int kKilledExitCode = -9;

// A started child. It keeps running when this object, or this process, goes.
class ChildProcess {
  public:
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Nothing while it runs; then its exit code, or minus the signal that ended it (POSIX).
    std::optional<int> poll();
    // Ends it at once, as a crash or a power cut would: none of its own clean-up runs. Nothing
    // happens when it has already ended.
    void kill();
    std::int64_t id() const { return id_; }

  private:
    friend std::unique_ptr<ChildProcess> start_child_process(const ProcessSpec&);
    ChildProcess(std::int64_t id, std::intptr_t native) : id_(id), native_(native) {}
    std::int64_t id_;
    [[maybe_unused]] std::intptr_t native_;  // the process handle on Windows (unused on POSIX)
    std::optional<int> exit_code_;
};

// Starts the program in a session (POSIX) or process group (Windows) of its own; the caller
// polls it. Throws FileSystemError with the system's message when it cannot be started.
std::unique_ptr<ChildProcess> start_child_process(const ProcessSpec& command);

// Starts the program so that it outlives this process and is never waited for.
void start_independent_process(const ProcessSpec& command);

struct CommandOutput {
    int exit_code = 0;
    std::string output;  // standard output and error together
};

// Runs a command without a window and without a shell, waits at most `timeout` and returns what
// it wrote; nothing when it cannot be started, or it did not end in time (then it is ended).
std::optional<CommandOutput> run_hidden_command(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds timeout);

// The command line that the Microsoft C runtime splits back into exactly these arguments: each
// one quoted when it holds a blank or a quote or is empty, quotes escaped, and backslashes
// doubled only where they precede a quote.
std::string windows_command_line(const std::vector<std::string>& arguments);

}  // namespace kestrane::platform
