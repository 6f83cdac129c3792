#include "json_util.h"

#include "file_util.h"

namespace kestrane {

std::string dump_launcher_json(const nlohmann::ordered_json& value) {
    // Throws if a string holds invalid UTF-8.
    std::string text = value.dump(2, ' ', /*ensure_ascii=*/true);
    if constexpr (kNativeLineBreak == "\n") {
        return text;
    } else {
        // JSON strings escape their own line breaks, so every raw "\n" is a layout break.
        std::string out;
        out.reserve(text.size() + text.size() / 16);
        for (char c : text) {
            if (c == '\n') {
                out += kNativeLineBreak;
            } else {
                out += c;
            }
        }
        return out;
    }
}

}  // namespace kestrane
