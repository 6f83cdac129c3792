// A stand-in for the game and for a launcher build that the window tests start: writes its
// arguments after its own name, one a line, into "started.txt" beside itself, and exits.
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const fs::path here = fs::absolute(argv[0]).parent_path();
    {
        std::ofstream report(here / "started.tmp", std::ios::binary);
        for (int i = 1; i < argc; ++i) report << argv[i] << '\n';
    }
    // Whole or not at all, for a test that reads it as soon as it appears.
    fs::rename(here / "started.tmp", here / "started.txt");
    return 0;
}
