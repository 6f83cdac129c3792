// The game's session file as found in the installation.
#include <fstream>

#include "fuzz_input.h"
#include "game/game_session.h"

// Writes the input to the path that the reader derives from the same root.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrane;
    const std::filesystem::path path = game_auth_session_path(fuzz::scratch_dir());
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the semicolon, so the bytes are on file before the read;
    // trunc drops a longer earlier input.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    (void)read_game_auth_credentials(fuzz::scratch_dir());
    return 0;
}
