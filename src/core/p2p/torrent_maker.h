#pragma once

// Makes the torrents that the transport admits: private, version 1 only, one file, one tracker,
// no web seeds (the launcher adds the file's own URL as a web seed itself).

#include <filesystem>
#include <string>

namespace kestrane {

struct MadeTorrent {
    std::string bytes;      // the bencoded metadata
    std::string info_hash;  // v1 info-hash, 40 lowercase hexadecimal digits
};

MadeTorrent make_game_torrent(const std::filesystem::path& file, const std::string& tracker_url);

}  // namespace kestrane
