// The settings file as found on disk, loaded and then written by a setter.
#include <fstream>

#include "fuzz_input.h"
#include "settings/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrane;
    const std::filesystem::path path = fuzz::scratch_dir() / "settings.json";
    // The folder is emptied first, so nothing written by the previous input's setter is left for
    // this load.
    std::filesystem::remove_all(fuzz::scratch_dir());
    std::filesystem::create_directories(fuzz::scratch_dir());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Config config = Config::load(path);
    (void)config.resolved_game_executable_path();
    try {
        // Passing the opposite of the loaded value means the setter gets a real change for every
        // input, whatever the file held.
        config.set_auto_update_game(!config.auto_update_game);
    } catch (const std::exception&) {
    }
    return 0;
}
