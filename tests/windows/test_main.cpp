// The Windows suites' entry point: as on Linux, each test process gets a profile folder of its
// own (USERPROFILE, the roaming and local application data folders inside it), so that no two
// share a settings file, a log or a cache.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/folders.h"

namespace {

// A crash ends the process with a failing exit code at once, instead of Wine's debugger taking
// over (after which Wine may report success).
LONG WINAPI end_on_crash(EXCEPTION_POINTERS* crash) {
    // The address as an offset into this program, for addr2line with the image's base added.
    const auto at = reinterpret_cast<std::uintptr_t>(crash->ExceptionRecord->ExceptionAddress);
    const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
    std::fprintf(stderr, "crashed: exception 0x%08lx at program offset 0x%llx\n",
                 static_cast<unsigned long>(crash->ExceptionRecord->ExceptionCode),
                 static_cast<unsigned long long>(at - base));
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

void set(const char* name, const std::filesystem::path& value) {
    _putenv_s(name, value.string().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    SetUnhandledExceptionFilter(end_on_crash);
    // Into a file or pipe, the C runtime would hold the output back: a test ended at its time
    // limit would take its failures with it.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    kestrane::platform::TempFolder home = kestrane::platform::TempFolder::create(
        kestrane::platform::temp_dir(), "kestrane-test-home.");
    set("USERPROFILE", home.path());
    set("HOME", home.path());
    set("APPDATA", home.path() / "AppData" / "Roaming");
    set("LOCALAPPDATA", home.path() / "AppData" / "Local");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
