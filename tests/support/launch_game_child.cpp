// Starts the game as the launcher does, notes the game's process id, then dies abruptly.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <fstream>

#include "launcher.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    try {
        const std::filesystem::path game = argv[1];
        auto process = kestrane::launch_game("token", game);
        const auto pid = static_cast<kestrane::GameProcess&>(*process).pid();
        { std::ofstream(game.parent_path() / "launched-pid.tmp") << pid; }
        std::filesystem::rename(game.parent_path() / "launched-pid.tmp",
                                game.parent_path() / "launched-pid");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    ::raise(SIGKILL);
    return 0;
}
