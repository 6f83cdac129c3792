// Two version texts (one per line) compared as the launcher update check compares them.
#include "fuzz_input.h"
#include "launcher_update/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrane;
    const auto parts = fuzz::split_lines(fuzz::as_text(data, size), 2);
    try {
        (void)parse_semver(parts[0]);
    } catch (const std::exception&) {
    }
    try {
        const int forward = compare_versions(parts[0], parts[1]);
        const int backward = compare_versions(parts[1], parts[0]);
        // An order must be antisymmetric, or an update could be offered in both directions.
        if ((forward > 0) != (backward < 0) || (forward == 0) != (backward == 0)) std::abort();
        (void)is_newer_version(parts[0], parts[1]);
    } catch (const std::exception&) {
    }
    return 0;
}
