/*
 * Answers questions about the machine and the running process, and sorts Windows error codes into
 * the launcher's own kinds. The functions stand alone and keep no state but the two thread-name
 * entry points, each looked up once. Most report a missing answer as an empty value instead of
 * throwing.
 */
#include "platform/error.h"
#include "wide.h"

#include <dwmapi.h>

#include <cstdlib>

#include "platform/system.h"

namespace kestrane::platform {

std::string machine_arch() {
    if (const char* reported = std::getenv("PROCESSOR_ARCHITECTURE"); reported != nullptr) {
        return reported;
    }
    SYSTEM_INFO info{};
    // Used only when the variable is missing. The native call describes the real system, where
    // GetSystemInfo would describe the emulated one to a 32-bit program.
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return "AMD64";
        case PROCESSOR_ARCHITECTURE_ARM64:
            return "ARM64";
        case PROCESSOR_ARCHITECTURE_INTEL:
            return "x86";
        default:
            return {};
    }
}

// Codes not listed here fall to ErrorKind::other, so a new code needs a case only when it deserves
// a kind of its own.
ErrorKind kind_of_system_code(int value) {
    switch (static_cast<DWORD>(value)) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ErrorKind::disk_full;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_NOT_READY:
            return ErrorKind::not_writable;
        case ERROR_DIRECTORY:
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return ErrorKind::not_a_folder;
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_INVALID_NAME:
        case ERROR_CANT_RESOLVE_FILENAME:
            return ErrorKind::unusable_name;
        default:
            return ErrorKind::other;
    }
}

std::tm local_time(std::time_t moment) {
    std::tm local{};
    // Microsoft's localtime_s takes the result first and the time second, the reverse of the C11
    // function of that name.
    localtime_s(&local, &moment);
    return local;
}

void set_environment_default(const char* name, const std::string& value) {
    // A value already set wins. _putenv_s changes the C runtime's copy and the process environment
    // together, so children given current_environment() see it as well.
    if (std::getenv(name) == nullptr) _putenv_s(name, value.c_str());
}

void set_environment(const char* name, const char* value) {
    // An empty value removes the variable on Windows.
    _putenv_s(name, value != nullptr ? value : "");
}

void name_current_thread(const std::string& name) {
    // Windows 10 1607 and later; looked up so that older systems and Wine without it still run.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // The static makes the lookup happen once; kernel32 stays loaded for the life of the process,
    // so the pointer remains valid.
    static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr) return;
    try {
        set_description(GetCurrentThread(), utf8_to_utf16(name).c_str());
    } catch (const std::exception&) {
        // A name that is not UTF-8 is simply not given.
    }
}

std::string current_thread_name() {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR description = nullptr;
    if (get_description == nullptr || FAILED(get_description(GetCurrentThread(), &description))) {
        return {};
    }
    std::string name;
    try {
        // A failed conversion is caught here so that the description is still freed below, and the
        // name stays empty.
        name = utf16_to_utf8(description);
    } catch (const std::exception&) {
    }
    LocalFree(description);
    return name;
}

std::size_t memory_page_size() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize > 0 ? info.dwPageSize : 4096;
}

std::optional<bool> desktop_composes_windows() {
    BOOL enabled = FALSE;
    // Nothing means that the question failed, which differs from an answer of false.
    if (FAILED(DwmIsCompositionEnabled(&enabled))) return std::nullopt;
    return enabled != FALSE;
}

}  // namespace kestrane::platform
