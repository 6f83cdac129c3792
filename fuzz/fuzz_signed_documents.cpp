// Signature files and their payloads as the distribution server and the storage bucket serve
// them: the envelope, a release payload and a trust root.
#include <string_view>

#include "fuzz_input.h"
#include "signing/signed_documents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const Envelope envelope = parse_envelope(text);
        (void)valid_signatures(envelope, kTrustRootType, KeyRole{});
    } catch (const SignatureError&) {
    }
    try {
        (void)parse_release_payload(text);
    } catch (const SignatureError&) {
    }
    try {
        (void)parse_trust_root(text);
    } catch (const SignatureError&) {
    }
    return 0;
}
