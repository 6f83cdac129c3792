// A stand-in for the game on Windows: writes its command line as the C runtime split it, one
// argument per line, and its working folder into "report" beside itself; then waits for a
// "release" file there, touches "released" and exits with the code written in it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const fs::path here = fs::absolute(argv[0]).parent_path();
    {
        std::ofstream report(here / "report.tmp", std::ios::binary);
        for (int i = 0; i < argc; ++i) report << argv[i] << '\n';
        report << fs::current_path().string() << '\n';
    }
    fs::rename(here / "report.tmp", here / "report");
    const fs::path release = here / "release";
    std::error_code error;
    while (!fs::exists(release) || fs::file_size(release, error) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::stringstream code;
    code << std::ifstream(release, std::ios::binary).rdbuf();
    std::ofstream(here / "released").put('\n');
    return std::stoi(code.str());
}
