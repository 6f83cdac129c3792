#include "game/game_launch.h"

#include <sstream>

#include "base/file_util.h"
#include "base/text_util.h"
#include "game/child_process.h"
#include "platform/system.h"
#include "settings/config.h"

namespace kestrane {

namespace fs = std::filesystem;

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

bool is_game_process_running(PollableProcess* tracked_process,
                             const std::optional<fs::path>& executable_path) {
    if (tracked_process != nullptr) {
        try {
            if (!tracked_process->poll()) return true;
        } catch (...) {
            return true;  // when in doubt, the game counts as running
        }
    }
    if (platform::current_system() != platform::System::windows) return false;
    // Windows: a game started another way (or by a launcher that has since ended) is found in
    // the system's task list, asked without a window and for at most five seconds.
    const std::string name = game_process_name(executable_path);
    if (name.empty()) return false;
    const std::vector<std::string> arguments = tasklist_arguments(name);
    const auto answer = platform::run_hidden_command(
        arguments.front(), std::vector<std::string>(arguments.begin() + 1, arguments.end()),
        std::chrono::seconds(5));
    return answer && tasklist_lists_process(answer->output, name);
}

}  // namespace kestrane
