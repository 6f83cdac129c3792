#pragma once

// Starting programs without a shell: an argument list, a working folder and an environment.

#include <sys/types.h>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrane {

struct ProcessSpec {
    std::string program;            // run as given: a path, or a name looked up in PATH
    std::vector<std::string> args;  // arguments after the program itself
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::string> environment;  // "NAME=value" entries; the whole environment
    // An open descriptor of the file to run, or -1. When set, exactly that file runs (the one
    // whose content was checked through it), whatever now sits at `program`, which then serves
    // only as the program's own name.
    int exec_fd = -1;
};

// The calling process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// Every descriptor but the standard three is closed in the started program: it inherits
// neither the log nor the peer sockets.

// Starts the program in a session of its own, as a grandchild that the system adopts, so that
// it outlives this process and is never waited for. Throws FileSystemError with the system's
// message when it cannot be started (the exec failure is reported back, not lost).
void start_independent_process(const ProcessSpec& command);

// Starts the program as a child in a session of its own (it survives this process's end) and
// returns its id; the caller reaps it. Throws FileSystemError when it cannot be started.
pid_t start_child_process(const ProcessSpec& command);

}  // namespace kestrane
