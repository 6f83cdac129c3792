/*
 * Builds torrents from files on disk and runs a minimal tracker for them. The makers share one
 * path: list the files, hash their pieces, optionally edit the dictionary, then bencode it. The
 * tracker keeps a set of peers per info-hash, updates it on each announce and answers with the
 * others, all under one mutex because requests may arrive on several threads.
 */
#include "support/torrents.h"

#include <httplib.h>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/file_storage.hpp>

#include <iterator>

namespace kestrane::testing {

namespace lt = libtorrent;
namespace fs = std::filesystem;

// Port 0 lets the system pick a free port, so parallel sessions don't clash. Peers here share one
// address, hence several connections per IP. The SSRF check would refuse a loopback tracker whose
// path doesn't start with "/announce".
SessionSettings loopback_session_settings() {
    return {{"listen_interfaces", std::string("127.0.0.1:0")},
            {"enable_upnp", false},
            {"enable_natpmp", false},
            {"enable_dht", false},
            {"enable_lsd", false},
            {"ssrf_mitigation", false},
            {"allow_multiple_connections_per_ip", true},
            {"stop_tracker_timeout", 1}};
}

namespace {

std::string encode(const lt::entry& e) {
    std::string out;
    lt::bencode(std::back_inserter(out), e);
    return out;
}

std::string generate(lt::file_storage& files, const fs::path& parent, const std::string& tracker,
                     lt::create_flags_t flags, const std::function<void(lt::entry&)>& edit) {
    // Pieces are 16 KiB, so even small files have several: 40,000 bytes make three, the last of
    // 7,232.
    lt::create_torrent torrent(files, 16384, flags);
    torrent.add_tracker(tracker);
    torrent.set_priv(true);
    // Paths in the file list start with the file's or folder's own name, so hashing starts from
    // the parent.
    lt::set_piece_hashes(torrent, parent.string());
    lt::entry e = torrent.generate();
    // Runs after hashing, so changes to the content description aren't matched by new piece
    // hashes, and changes inside "info" alter the info-hash.
    if (edit) edit(e);
    return encode(e);
}

}  // namespace

std::string make_torrent(const fs::path& path, const std::string& tracker,
                         const std::function<void(lt::entry&)>& edit) {
    lt::file_storage files;
    lt::add_files(files, path.string());
    return generate(files, path.parent_path(), tracker, lt::create_torrent::v1_only, edit);
}

std::string make_torrent_v2_only(const fs::path& path, const std::string& tracker) {
    lt::file_storage files;
    lt::add_files(files, path.string());
    return generate(files, path.parent_path(), tracker, lt::create_torrent::v2_only, {});
}

std::string make_torrent_in_folder(const fs::path& folder, const std::string& tracker) {
    lt::file_storage files;
    lt::add_files(files, folder.string());
    return generate(files, folder.parent_path(), tracker, lt::create_torrent::v1_only, {});
}

Tracker::Tracker(HttpsServer& server, const std::string& channel)
    : url_(server.url("/api/patcher/" + channel + "/announce")) {
    Route route;
    // The handler holds a pointer to this tracker, so the tracker must outlive any request to the
    // route.
    route.handler = [this](const httplib::Request& request, httplib::Response& response) {
        const std::string hash = request.get_param_value("info_hash");
        const int port = std::stoi(request.get_param_value("port"));
        std::string peers;
        {
            std::lock_guard lock(mutex_);
            ++announces_;
            auto& swarm = swarms_[hash];
            if (request.get_param_value("event") == "stopped") {
                swarm.erase({request.remote_addr, port});
            } else {
                // A set keeps repeated announces from listing a peer twice.
                swarm.insert({request.remote_addr, port});
            }
            // The first peer to announce gets an empty list by default and learns of a second on
            // its next announce.
            for (const auto& [address, peer_port] : swarm) {
                if (address == request.remote_addr && peer_port == port && !lists_announcer) {
                    continue;
                }
                // Each peer takes six bytes: four of address, then the port with its high byte
                // first. Port 6881 becomes 0x1a 0xe1.
                const auto ip = lt::make_address_v4(address).to_bytes();
                peers.append(reinterpret_cast<const char*>(ip.data()), ip.size());
                peers.push_back(static_cast<char>((peer_port >> 8) & 0xff));
                peers.push_back(static_cast<char>(peer_port & 0xff));
            }
        }
        lt::entry reply(lt::entry::dictionary_t);
        // Seconds between announces, kept short so that peers find each other quickly.
        reply["interval"] = 2;
        reply["min interval"] = 1;
        reply["peers"] = peers;
        response.set_content(encode(reply), "text/plain");
        return true;
    };
    server.serve("/api/patcher/" + channel + "/announce", route);
}

std::size_t Tracker::announces() const {
    std::lock_guard lock(mutex_);
    return announces_;
}

}  // namespace kestrane::testing
