// Starts the game as the launcher does, notes the game's process id, then dies abruptly.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <cstdio>
#include <exception>
#include <fstream>

#include "game/game_launch.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    try {
        const std::filesystem::path game = argv[1];
        // launch_game takes the path to start, and an exception from it ends in the handler below
        // with exit code 1, before any pid file appears.
        auto process = kestrane::launch_game("token", game);
        const auto pid = static_cast<kestrane::GameProcess&>(*process).pid();
        { std::ofstream(game.parent_path() / "launched-pid.tmp") << pid; }
        // The stream is a temporary in its own block, so the number is flushed and closed before
        // the rename. Whoever waits for "launched-pid" therefore finds the whole number, never an
        // empty or half-written file.
        std::filesystem::rename(game.parent_path() / "launched-pid.tmp",
                                game.parent_path() / "launched-pid");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(kestrane::platform::kKilledExitCode));
#else
    ::raise(SIGKILL);
#endif
    return 0;
}
