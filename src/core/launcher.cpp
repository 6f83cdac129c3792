#include "launcher.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <sstream>

#include "config.h"
#include "file_util.h"
#include "process.h"
#include "text_util.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrane {

namespace fs = std::filesystem;

GameProcess::~GameProcess() {
    // Reap it if it has ended meanwhile; a game that still runs is left alone.
    try {
        poll();
    } catch (...) {
        // Nothing left to reap; a destructor must not end the process over it.
    }
}

std::optional<int> GameProcess::poll() {
    if (exit_code_) return exit_code_;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return std::nullopt;
    if (result < 0 && errno == ECHILD) {
        // Our child no longer exists to be waited for: it has ended and the system reaped it.
        exit_code_ = kUnknownExitCode;
        return exit_code_;
    }
    if (result < 0) throw_errno("game process " + std::to_string(pid_));
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return exit_code_;
}

std::vector<std::string> game_arguments(const fs::path& executable, const std::string& id_token) {
    return {executable.string(), "--id-token", id_token};
}

std::unique_ptr<PollableProcess> launch_game(const std::string& id_token,
                                             const std::optional<fs::path>& executable_path,
                                             const std::optional<fs::path>& working_dir) {
    // A relative path means one below the current folder; the game starts in its own folder,
    // so it is made absolute before the existence test that the start must agree with.
    const fs::path executable =
        fs::absolute(executable_path ? expand_user(executable_path->string())
                                     : CONFIG().resolved_game_executable_path());
    std::error_code ignored;
    if (!fs::exists(executable, ignored)) {
        throw LaunchError("Game executable not found at " + executable.string() +
                          ". Update launcher settings at " + CONFIG().settings_path.string() + ".");
    }
    const std::vector<std::string> arguments = game_arguments(executable, id_token);
    ProcessSpec command;
    // A name without a folder must not be looked up in PATH: it is the file in this folder.
    command.program =
        executable.has_parent_path() ? executable.string() : "./" + executable.string();
    command.args.assign(arguments.begin() + 1, arguments.end());
    command.working_dir = working_dir ? *working_dir : executable.parent_path();
    if (command.working_dir->empty()) command.working_dir.reset();
    command.environment = current_environment();
    try {
        return std::make_unique<GameProcess>(start_child_process(command));
    } catch (const std::exception& error) {
        throw LaunchError(error.what());
    }
}

std::string game_process_name(const std::optional<fs::path>& executable_path) {
    return executable_path ? executable_path->filename().string() : platform_game_executable_name();
}

std::vector<std::string> tasklist_arguments(const std::string& process_name) {
    return {"tasklist", "/FI", "IMAGENAME eq " + process_name, "/FO", "CSV", "/NH"};
}

bool tasklist_lists_process(const std::string& output, const std::string& process_name) {
    const std::string wanted = ascii_lower(process_name);
    if (wanted.empty()) return false;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // A listed process is a CSV row whose first field is its image name, in quotes.
        std::string_view text = trim_view(line);
        std::string_view image;
        if (!text.empty() && text.front() == '"') {
            text.remove_prefix(1);
            image = text.substr(0, text.find('"'));
        } else {
            image = text.substr(0, text.find(','));
        }
        // The whole name must match: "Vantrel.exe" is not "Vantrel.exe.old".
        if (ascii_lower(image) == wanted) return true;
    }
    return false;
}

namespace {

#ifdef _WIN32
// Runs the task list hidden, with its output captured, for at most five seconds.
std::optional<std::string> run_tasklist(const std::string& process_name) {
    std::string command_line;
    for (const std::string& argument : tasklist_arguments(process_name)) {
        if (!command_line.empty()) command_line += ' ';
        command_line += argument.find(' ') != std::string::npos ? "\"" + argument + "\"" : argument;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return std::nullopt;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startup.wShowWindow = SW_HIDE;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION process{};
    std::vector<char> mutable_line(command_line.begin(), command_line.end());
    mutable_line.push_back('\0');
    const BOOL started = CreateProcessA(nullptr, mutable_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return std::nullopt;
    }
    std::string output;
    const DWORD deadline = GetTickCount() + 5000;
    bool timed_out = false;
    for (;;) {
        DWORD available = 0;
        if (PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            std::string chunk(available, '\0');
            DWORD read = 0;
            if (ReadFile(read_end, chunk.data(), available, &read, nullptr))
                output.append(chunk, 0, read);
            continue;
        }
        if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) {
            DWORD read = 0;
            char buffer[4096];
            while (PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) &&
                   available > 0 && ReadFile(read_end, buffer, sizeof buffer, &read, nullptr) &&
                   read > 0) {
                output.append(buffer, read);
            }
            break;
        }
        if (GetTickCount() > deadline) {
            TerminateProcess(process.hProcess, 1);
            timed_out = true;
            break;
        }
    }
    CloseHandle(read_end);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    if (timed_out) return std::nullopt;
    return output;
}
#endif

}  // namespace

bool is_game_process_running(PollableProcess* tracked_process,
                             const std::optional<fs::path>& executable_path) {
    if (tracked_process != nullptr) {
        try {
            if (!tracked_process->poll()) return true;
        } catch (...) {
            return true;  // when in doubt, the game counts as running
        }
    }
#ifdef _WIN32
    const std::string name = game_process_name(executable_path);
    if (name.empty()) return false;
    const std::optional<std::string> output = run_tasklist(name);
    return output && tasklist_lists_process(*output, name);
#else
    (void)executable_path;
    return false;
#endif
}

}  // namespace kestrane
