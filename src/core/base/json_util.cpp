/*
 * Holds the nesting check that runs ahead of the JSON parser, and the writer for the launcher's
 * own JSON text.
 */
#include "base/json_util.h"

#include "base/file_util.h"

namespace kestrane {

bool json_nesting_exceeds(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, "[[]]" passes and "[[[" stops at its third bracket. Siblings do
            // not add up: "[][]" stays at depth 1.
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::string dump_launcher_json(const nlohmann::ordered_json& value) {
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
