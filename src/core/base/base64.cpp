/*
 * Converts between bytes and padded base64 on OpenSSL's block functions, with decoding made strict
 * by checks before and after the library call.
 */
#include "base/base64.h"

#include <openssl/evp.h>

namespace kestrane {

std::string base64_encode(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: 4 bytes need 4 * 2 + 1 = 9, and the resize cuts that to 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock tolerates whitespace around the text, so foreign characters are refused
    // beforehand.
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!ok) return std::nullopt;
    }
    std::string out(3 * (text.size() / 4) + 1, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes: take them off again.
    std::size_t size = static_cast<std::size_t>(written);
    // "TQ==" decodes to 3 bytes, and its two padding characters bring that down to 1.
    if (!text.empty() && text.back() == '=') --size;
    if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
    out.resize(size);
    // Only a canonical encoding is the encoding of these bytes.
    if (base64_encode(out) != text) return std::nullopt;
    return out;
}

}  // namespace kestrane
