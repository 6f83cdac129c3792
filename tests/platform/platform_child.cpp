// A small program the platform tests start: it reports what it received (arguments, folder,
// environment, handles) so that the tests can compare it with what they asked for.
//   platform_child [--out FILE] args A B...   each argument, hex-encoded, one per line
//   platform_child [--out FILE] cwd | env NAME | exit N | sleep MS | handle N | lock FOLDER
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hex_text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace {

int run(std::vector<std::string> args) {
    std::string out_file;
    if (args.size() >= 2 && args[0] == "--out") {
        out_file = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return 2;
    std::ostringstream report;
    const std::string mode = args[0];
    if (mode == "args") {
        for (std::size_t i = 1; i < args.size(); ++i) report << "[" << hex_text(args[i]) << "]\n";
    } else if (mode == "cwd") {
        report << kestrane::platform::path_to_utf8(std::filesystem::current_path()) << "\n";
    } else if (mode == "env" && args.size() == 2) {
        const char* value = std::getenv(args[1].c_str());
        report << (value != nullptr ? value : "(unset)") << "\n";
    } else if (mode == "exit" && args.size() == 2) {
        return std::stoi(args[1]);
    } else if (mode == "sleep" && args.size() == 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[1])));
        report << "slept\n";
    } else if (mode == "handle" && args.size() == 2) {
#ifdef _WIN32
        DWORD flags = 0;
        const auto handle =
            reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(std::stoll(args[1])));
        report << (GetHandleInformation(handle, &flags) ? "open" : "closed") << "\n";
#else
        report << (::fcntl(std::stoi(args[1]), F_GETFD) >= 0 ? "open" : "closed") << "\n";
        // Every descriptor past the standard three, but the one listing them.
        int extra = 0;
        if (DIR* dir = ::opendir("/proc/self/fd")) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name == "." || name == ".." || std::stoi(name) == ::dirfd(dir)) continue;
                if (std::stoi(name) > 2) ++extra;
            }
            ::closedir(dir);
        }
        report << "extra " << extra << "\n";
#endif
    } else if (mode == "lock" && args.size() == 2) {
        const auto lock = kestrane::platform::FolderLock::try_acquire(
            kestrane::platform::path_from_utf8(args[1]));
        report << (lock ? "locked" : "busy") << "\n";
    } else {
        return 2;
    }
    if (out_file.empty()) {
        std::cout << report.str() << std::flush;
    } else {
        std::ofstream(kestrane::platform::path_from_utf8(out_file), std::ios::binary)
            << report.str();
    }
    return 0;
}

}  // namespace

#ifdef _WIN32
// The wide entry point: the C runtime splits the UTF-16 command line, so arguments keep every
// character (the narrow one would pass them through the ANSI code page).
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);  // the report's bytes as they are, no "\r\n"
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text.data(), size, nullptr, nullptr);
        args.push_back(text);
    }
    return run(args);
}
#else
int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
