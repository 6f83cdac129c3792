// Torrent metadata as a server sends it, checked for admission. The first line is the game
// file's size, the rest the bencoded metadata.
#include <charconv>

#include "fuzz_input.h"
#include "p2p/transport_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrane;
    const auto parts = fuzz::split_lines(fuzz::as_text(data, size), 2);
    std::int64_t file_size = 0;
    std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), file_size);
    try {
        (void)check_torrent_metadata(parts[1], file_size,
                                     "https://cdn.example.test/api/patcher/dev/announce", "dev");
    } catch (const std::exception&) {
    }
    return 0;
}
