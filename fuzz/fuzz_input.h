#pragma once

// Shared by the fuzz targets: splitting one input into parts, and a scratch folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.h"

namespace kestrane::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each newline into at most `count` parts (the last keeps the rest).
inline std::vector<std::string> split_lines(std::string_view text, std::size_t count) {
    std::vector<std::string> parts;
    while (parts.size() + 1 < count) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) break;
        parts.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    parts.emplace_back(text);
    parts.resize(count);
    return parts;
}

// A folder of this process's own, made once, for targets that read files.
// Removed again when the process ends.
inline const std::filesystem::path& scratch_dir() {
    static const platform::TempFolder dir =
        platform::TempFolder::create(platform::temp_dir(), "kestrane-fuzz-");
    return dir.path();
}

}  // namespace kestrane::fuzz
