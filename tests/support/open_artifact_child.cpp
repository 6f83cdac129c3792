// Opens a launcher build as the launcher does, then exits at once.
// Arguments: the build's path and its SHA-256.
#include <cstdio>
#include <exception>

#include "launcher_update/launcher_update_checker.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    try {
        kestrane::LauncherArtifact artifact;
        artifact.file = "Kestrane.AppImage";
        artifact.sha256 = argv[2];
        kestrane::open_launcher_update_artifact(argv[1], artifact);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
