#pragma once

// Ed25519 keys and signatures through OpenSSL 3's EVP one-shot interface, and the encodings the
// signed release documents use. A key id is the hexadecimal SHA-256 of the raw public key.

#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

struct Ed25519Key {
    std::string private_pem;  // PKCS #8, for a file of the studio's own (never published)
    std::string public_raw;   // 32 bytes
};

// A new key pair from the system's random source.
Ed25519Key generate_ed25519_key();
// The key in a private key file's text; throws std::runtime_error when it is no Ed25519 key.
Ed25519Key read_ed25519_private_key(const std::string& private_pem);

// The 64-byte signature of `message`.
std::string sign_ed25519(const Ed25519Key& key, std::string_view message);
// Whether `signature` is the signature of `message` by the 32-byte public key.
bool verify_ed25519(std::string_view public_raw, std::string_view message,
                    std::string_view signature);

std::string ed25519_key_id(std::string_view public_raw);

}  // namespace kestrane
