/*
 * Supplies the small programs that tests use as the game and as launcher builds. A launcher build
 * comes with the path of the file that shows it was opened, so a test can check for that file
 * afterwards.
 */
#include "support/stand_in_game.h"

#include "base/sha256.h"
#include "launcher_update/launcher_update_checker.h"
#include "settings/config.h"
#include "support/temp_dir.h"

namespace kestrane::testing {

std::string game_file_name() {
    return platform_game_executable_name();
}

const std::string& stand_in_game() {
#ifdef _WIN32
    static const std::string game = read_text(KESTRANE_EXITING_GAME);
#else
    // "$@" with one "%s\n" prints each argument on its own line, even one containing spaces.
    static const std::string game =
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/started.txt\"\n";
#endif
    return game;
}

std::string launcher_build_file_name() {
#ifdef _WIN32
    return "Kestrane.exe";
#else
    return "Kestrane.AppImage";
#endif
}

StandInBuild stand_in_launcher_build([[maybe_unused]] const std::filesystem::path& folder) {
    StandInBuild build;
#ifdef _WIN32
    // The loader ignores what follows the program's image.
    build.bytes = stand_in_game() + "\n# " + random_suffix() + "\n";
    // The cache path is worked out from the artifact's name and hash, so both must match the
    // finished bytes.
    LauncherArtifact artifact;
    artifact.file = launcher_build_file_name();
    artifact.sha256 = sha256_hex(build.bytes);
    build.opened_report =
        launcher_artifact_cache_path(artifact, launcher_update_download_dir()).parent_path() /
        "started.txt";
#else
    // The script puts this path in single quotes, so folder must not contain one.
    build.opened_report = folder / "build-opened";
    build.bytes =
        "#!/bin/sh\ntouch '" + build.opened_report.string() + "'\n# " + random_suffix() + "\n";
#endif
    return build;
}

}  // namespace kestrane::testing
