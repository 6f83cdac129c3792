#pragma once

// Bytes as hexadecimal text: how the child reports its arguments, so that every byte (a blank,
// a quote, a tab) can be compared exactly.

#include <string>

inline std::string hex_text(const std::string& text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : text) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}
