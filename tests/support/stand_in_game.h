#pragma once

// The game and the launcher builds that tests install, start and open. Started, each writes its
// arguments after its own name, one a line, into "started.txt" beside itself and exits with 0:
// a shell script on Linux, a copy of windows/exiting_game.cpp's program on Windows.

#include <filesystem>
#include <string>

namespace kestrane::testing {

// The game executable's file name on this system ("Vantrel.sh", "Vantrel.exe").
std::string game_file_name();

// The stand-in game's bytes.
const std::string& stand_in_game();

// The name a launcher build is offered under on this system ("Kestrane.AppImage",
// "Kestrane.exe").
std::string launcher_build_file_name();

// A launcher build whose bytes are its own (a random tail) and the file it leaves once the
// launcher has opened it: "build-opened" in `folder` on Linux, where the verified build runs
// from a descriptor and cannot tell where it lies; on Windows, "started.txt" beside the build in
// the launcher's download folder.
struct StandInBuild {
    std::string bytes;
    std::filesystem::path opened_report;
};
StandInBuild stand_in_launcher_build(const std::filesystem::path& folder);

}  // namespace kestrane::testing
