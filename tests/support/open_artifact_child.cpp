// Opens a launcher build as the launcher does, then exits at once.
#include <cstdio>
#include <exception>

#include "launcher_update/launcher_update_checker.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    try {
        kestrane::open_launcher_update_artifact(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
