#include "platform/paths.h"

#include <map>

namespace kestrane::platform {

namespace fs = std::filesystem;

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::wstring windows_long_path(std::wstring_view path) {
    std::wstring text(path);
    for (wchar_t& c : text) {
        if (c == L'/') c = L'\\';
    }
    if (text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) return text;
    if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
    const bool drive =
        text.size() >= 3 && text[1] == L':' && text[2] == L'\\' &&
        ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z'));
    if (drive) return L"\\\\?\\" + text;
    return std::wstring(path);
}

std::vector<std::pair<std::string, std::string>> case_collisions(
    const std::vector<std::string>& paths) {
    // Only ASCII letters are folded, the same way on every system, so that the check does not
    // depend on the machine that runs it; NTFS also folds other letters by its own table.
    std::map<std::string, std::string> seen;
    std::vector<std::pair<std::string, std::string>> collisions;
    for (const std::string& path : paths) {
        std::string folded = path;
        for (char& c : folded) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c == '\\') c = '/';
        }
        const auto [at, inserted] = seen.emplace(folded, path);
        if (!inserted && at->second != path) collisions.emplace_back(at->second, path);
    }
    return collisions;
}

}  // namespace kestrane::platform
