// Runs one game update and exits; the crash-safety test kills it at random moments.
#include <cstdio>
#include <exception>

#include "patcher/patcher.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: update_child ROOT_MANIFEST_URL INSTALL_DIR\n");
        return 2;
    }
    try {
        kestrane::Patcher patcher(argv[2]);
        patcher.update_from_distribution(argv[1], "linux");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
