#pragma once

// UTF-16 helpers for the Win32 half of the platform layer.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrane::platform {

// UTF-8 ⇄ UTF-16. Invalid input throws std::invalid_argument rather than becoming another name.
std::wstring utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::wstring_view text);

// The path made absolute and normal, without the long form's prefix.
std::filesystem::path plain_absolute(const std::filesystem::path& path);

// The path as the wide API wants it: absolute, and in the long form past 260 characters.
std::wstring native_path(const std::filesystem::path& path);

// Throws FileSystemError for GetLastError() and the given path.
[[noreturn]] void throw_last_error(const std::filesystem::path& path);
[[noreturn]] void throw_error(DWORD error, const std::filesystem::path& path);

// A handle closed when it goes out of scope.
class ScopedHandle {
  public:
    explicit ScopedHandle(HANDLE handle = nullptr) : handle_(handle) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE handle = nullptr) {
        if (valid()) CloseHandle(handle_);
        handle_ = handle;
    }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }

  private:
    HANDLE handle_;
};

}  // namespace kestrane::platform
