/*
 * Makes, reads and uses Ed25519 keys, which travel between calls as strings: PEM text for the
 * private half, 32 raw bytes for the public one. Signing parses the PEM again on each call, so no
 * OpenSSL object is kept between calls. Making, reading and signing report failure with
 * std::runtime_error, while verification answers false.
 */
#include "signing/ed25519.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

#include "base/sha256.h"

namespace kestrane {

namespace {

// The deleters let unique_ptr free OpenSSL's objects on the throwing paths too.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct KeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string raw_public(EVP_PKEY* key) {
    std::string raw(32, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
    // second check against 32.
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) !=
            1 ||
        length != 32) {
        throw std::runtime_error("Cannot read an Ed25519 public key");
    }
    return raw;
}

std::string private_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out ||
        PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("Cannot write an Ed25519 private key");
    }
    // The pointer leads into memory the BIO still owns, so the text is copied into the string
    // before `out` is destroyed.
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

Key private_key(const std::string& pem) {
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Key key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    // The PEM reader accepts other kinds of private key too, such as RSA, so parsing alone proves
    // nothing about the type.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        throw std::runtime_error("Not an Ed25519 private key");
    }
    return key;
}

}  // namespace

Ed25519Key generate_ed25519_key() {
    std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* made = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &made) != 1) {
        throw std::runtime_error("Cannot make an Ed25519 key");
    }
    // Ownership is taken before the two conversions below, either of which can throw.
    const Key key(made);
    return {private_pem(key.get()), raw_public(key.get())};
}

Ed25519Key read_ed25519_private_key(const std::string& pem) {
    const Key key = private_key(pem);
    return {pem, raw_public(key.get())};
}

std::string sign_ed25519(const Ed25519Key& key, std::string_view message) {
    const Key pkey = private_key(key.private_pem);
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // No digest is named because Ed25519 does its own hashing. It also has no incremental mode in
    // this interface, so the whole message goes into a single call.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != 64) {
        throw std::runtime_error("Cannot sign with an Ed25519 key");
    }
    return signature;
}

bool verify_ed25519(std::string_view public_raw, std::string_view message,
                    std::string_view signature) {
    // A wrong length is an ordinary "no", settled before OpenSSL sees the bytes.
    if (public_raw.size() != 32 || signature.size() != 64) return false;
    const Key key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_raw.data()),
        public_raw.size()));
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // OpenSSL may return 0 or a negative number on failure, so success is compared with exactly 1;
    // a negative result would otherwise convert to true.
    return key && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

std::string ed25519_key_id(std::string_view public_raw) {
    return sha256_hex(public_raw);
}

}  // namespace kestrane
