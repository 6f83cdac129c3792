#pragma once

// Which system this build runs on, asked as a value so that the code above this layer never
// needs a preprocessor test of its own.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::platform {

enum class System { windows, macos, linux_or_other };

constexpr System current_system() {
#if defined(_WIN32)
    return System::windows;
#elif defined(__APPLE__)
    return System::macos;
#else
    return System::linux_or_other;
#endif
}

// The line break of the system's text files.
constexpr std::string_view line_break() {
    return current_system() == System::windows ? "\r\n" : "\n";
}

// The processor architecture as the system names it ("x86_64", "AMD64", "aarch64"...), or empty.
std::string machine_arch();

// The local calendar time of a moment, as the user's time zone has it.
std::tm local_time(std::time_t moment);

// Sets an environment variable of this process unless it is set already. Only while no other
// thread may read the environment.
void set_environment_default(const char* name, const std::string& value);
// Sets (or, given nothing, removes) an environment variable of this process; the same care.
void set_environment(const char* name, const char* value);

// Names the calling thread for debuggers and profilers (at most 15 characters count on Linux).
void name_current_thread(const std::string& name);
// The calling thread's name, or empty where the system keeps none.
std::string current_thread_name();

// The size of a memory page, to which buffers for unbuffered writes are aligned.
std::size_t memory_page_size();

// Why a window cannot be shown on `system`, for the player, or empty when it can be tried. On
// X11 and Wayland desktops the session names its display in the environment (`variable` reads
// it); Windows and macOS always have one. A platform chosen by hand (QT_QPA_PLATFORM) is left
// to decide for itself.
std::string missing_display_reason(System system, const char* (*variable)(const char* name));

// Whether the desktop blends translucent windows, where the system itself can say: on Windows
// its Desktop Window Manager (always on since Windows 8; off on Windows 7's basic theme and
// under Wine, where a translucent window would show black). Elsewhere nothing: the window asks
// its display server.
std::optional<bool> desktop_composes_windows();

}  // namespace kestrane::platform
