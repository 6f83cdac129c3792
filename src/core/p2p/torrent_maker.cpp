#include "p2p/torrent_maker.h"

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

#include <iterator>
#include <stdexcept>

namespace kestrane {

namespace lt = libtorrent;

MadeTorrent make_game_torrent(const std::filesystem::path& file, const std::string& tracker_url) {
    lt::file_storage files;
    lt::add_files(files, file.string());
    if (files.num_files() != 1) {
        throw std::runtime_error("Not a single regular file: " + file.string());
    }
    // Piece size chosen by libtorrent for the file's size; v1 only, as the launcher admits.
    lt::create_torrent torrent(files, 0, lt::create_torrent::v1_only);
    torrent.add_tracker(tracker_url);
    torrent.set_priv(true);
    // No creation date: the same file makes the same metadata bytes, so a publish taken up
    // again after a stop finds the metadata it wrote the first time.
    torrent.set_creation_date(0);
    lt::error_code error;
    lt::set_piece_hashes(torrent, file.parent_path().string(), error);
    if (error) throw std::runtime_error("Could not hash " + file.string() + ": " + error.message());
    MadeTorrent made;
    lt::bencode(std::back_inserter(made.bytes), torrent.generate());
    const lt::torrent_info info(
        lt::span<char const>(made.bytes.data(), static_cast<std::ptrdiff_t>(made.bytes.size())),
        lt::from_span);
    made.info_hash = lt::aux::to_hex(info.info_hashes().v1);
    return made;
}

}  // namespace kestrane
