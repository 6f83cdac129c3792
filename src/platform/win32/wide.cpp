/*
 * Converts text between UTF-8 and UTF-16, brings paths into the form the wide API takes, and turns
 * Windows error codes into exceptions. native_path builds on plain_absolute, so the long form is
 * added only to a path already absolute and free of its prefix.
 */
#include "wide.h"

#include <stdexcept>

#include "platform/error.h"
#include "platform/paths.h"

namespace kestrane::platform {

namespace fs = std::filesystem;

std::wstring utf8_to_utf16(std::string_view text) {
    // The system call rejects a length of zero, which would otherwise be reported as invalid text.
    if (text.empty()) return {};
    // The first call only measures and validates, the second fills: the two bytes of "é" measure
    // as one UTF-16 unit.
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) throw std::invalid_argument("Not UTF-8 text");
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
    return wide;
}

std::string utf16_to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                            static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) throw std::invalid_argument("Not UTF-16 text");
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        narrow.data(), size, nullptr, nullptr);
    return narrow;
}

fs::path plain_absolute(const fs::path& path) {
    std::error_code ignored;
    fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ignored);
    if (absolute.empty()) absolute = path;
    // Past 260 characters the system may answer in the long form already; the plain one is
    // what the path's parts are made of.
    std::wstring text = absolute.lexically_normal().wstring();
    // The UNC form is tested first because it also begins with the shorter prefix.
    // "\\?\UNC\server\share" loses 8 characters and becomes "\\server\share"; "\\?\C:\data" loses
    // 4.
    if (text.starts_with(L"\\\\?\\UNC\\")) {
        text = L"\\\\" + text.substr(8);
    } else if (text.starts_with(L"\\\\?\\")) {
        text = text.substr(4);
    }
    return fs::path(text);
}

std::wstring native_path(const fs::path& path) {
    const std::wstring text = plain_absolute(path).wstring();
    // The limit is 260 - 12 = 248: a path of 247 characters stays plain, one of 248 takes the long
    // form. CreateDirectoryW needs that margin, as it refuses plain paths that leave no room for
    // an 8.3 file name.
    return text.size() < MAX_PATH - 12 ? text : windows_long_path(text);
}

void throw_error(DWORD error, const fs::path& path) {
    throw FileSystemError(std::error_code(static_cast<int>(error), std::system_category()), path);
}

void throw_last_error(const fs::path& path) {
    throw_error(GetLastError(), path);
}

}  // namespace kestrane::platform
