#pragma once

// Starting the game with the player's identity token, and telling whether it runs.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

namespace kestrane {

class LaunchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A started process that can be asked for its exit code: nothing while it runs.
class PollableProcess {
  public:
    virtual ~PollableProcess() = default;
    virtual std::optional<int> poll() = 0;
};

// The exit code of a game that has ended without the system keeping its status (when SIGCHLD
// is ignored, ended children are reaped at once).
inline constexpr int kUnknownExitCode = platform::kUnknownExitCode;

// The game started by launch_game: a child in a session of its own (it keeps running when the
// launcher exits or crashes), reaped by poll() once it has ended. A signal's end reads as
// minus the signal number.
class GameProcess final : public PollableProcess {
  public:
    explicit GameProcess(std::unique_ptr<platform::ChildProcess> process)
        : process_(std::move(process)) {}

    std::optional<int> poll() override { return process_->poll(); }
    std::int64_t pid() const { return process_->id(); }

  private:
    std::unique_ptr<platform::ChildProcess> process_;
};

// The game's command line: executable, "--id-token", token.
std::vector<std::string> game_arguments(const std::filesystem::path& executable,
                                        const std::string& id_token);

// Starts the game without a shell and does not wait for it. `executable_path` absent: the
// configured executable; `working_dir` absent: the executable's folder.
std::unique_ptr<PollableProcess> launch_game(
    const std::string& id_token,
    const std::optional<std::filesystem::path>& executable_path = std::nullopt,
    const std::optional<std::filesystem::path>& working_dir = std::nullopt);

// The tracked process when it still runs (or cannot be asked); on Windows also the task list.
bool is_game_process_running(PollableProcess* tracked_process,
                             const std::optional<std::filesystem::path>& executable_path);

// The Windows task-list query, as plain functions.
std::string game_process_name(const std::optional<std::filesystem::path>& executable_path);
std::vector<std::string> tasklist_arguments(const std::string& process_name);
// True when a line of "tasklist /FO CSV /NH" output lists the process (names compared without
// regard to case).
bool tasklist_lists_process(const std::string& output, const std::string& process_name);

}  // namespace kestrane
