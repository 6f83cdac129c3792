// Admission of a game file's torrent: metadata fetched once per (URL, digest) and checked
// against every rule before the library may touch a byte.
#include <libtorrent/announce_entry.hpp>

#include "base/sha256.h"
#include "p2p/transport_state.h"

namespace kestrane {

namespace fs = std::filesystem;
namespace lt = libtorrent;

// Returns metadata whose digest has been checked, from the cache or the network. The lock covers
// only the lookup and the insertion, not the transfer, so two threads may fetch the same file at
// once; both then hold bytes with the same digest, and the first entry stays.
std::string TorrentTransport::State::fetch_metadata(const std::string& url,
                                                    const std::string& digest) {
    const auto key = std::make_pair(url, digest);
    {
        std::lock_guard lock(metadata_lock);
        if (const auto cached = metadata.find(key); cached != metadata.end()) return cached->second;
    }
    HttpOptions request;
    request.connect_timeout = std::chrono::seconds(15);
    request.read_timeout = std::chrono::seconds(15);
    // A redirect is not followed, so it arrives as a status other than 200 and is refused below.
    request.follow_redirects = false;
    request.chunk_size = 65536;
    request.poll = [this] { check_cancelled(); };
    std::string body;
    Sha256 hash;  // as the bytes arrive, so that the check waits for no second pass
    http.get_stream(
        url, request,
        [&](const HttpResponseHead& head) {
            raise_for_status(head, url);
            // Stricter than success in general: a 206, for instance, may carry only part of the
            // file.
            if (head.status != 200) {
                throw std::runtime_error("Torrent metadata must return HTTP 200 without redirects");
            }
            // The address that answered has to pass the same channel and host test as the one in
            // the manifest.
            torrent_metadata_url(head.final_url, channel, host);
        },
        [&](std::string_view chunk) {
            check_cancelled();
            body.append(chunk);
            // Tested at each chunk, so the limit holds whatever length the server announced. A
            // body of exactly the limit passes.
            if (body.size() > MAX_METADATA_BYTES)
                throw std::runtime_error("Torrent metadata exceeds 4 MiB");
            hash.update(chunk);
        });
    // Comes before the insertion, so the cache never holds bytes that failed the check.
    if (hash.hex_digest() != digest) throw std::runtime_error("Torrent metadata SHA256 mismatch");
    std::lock_guard lock(metadata_lock);
    metadata.emplace(key, body);
    return body;
}

// The URL is checked before any request is made. Each call parses the bytes into a new
// torrent_info, so seed() can rename the file in its own copy without changing what a later call
// gets. In download(), a refusal here also turns peer downloads off until the next reset().
std::shared_ptr<lt::torrent_info> TorrentTransport::State::admit(const ManifestFile& file) {
    check_cancelled();
    const nlohmann::json& entry = file.torrent;
    if (!entry.is_object()) throw std::runtime_error("Invalid torrent manifest entry");
    const auto url = entry.find("url");
    const auto digest = entry.find("sha256");
    if (url == entry.end() || !url->is_string() || digest == entry.end() || !digest->is_string()) {
        throw std::runtime_error("Invalid torrent manifest entry");
    }
    const std::string metadata_url = torrent_metadata_url(url->get<std::string>(), channel, host);
    return check_torrent_metadata(fetch_metadata(metadata_url, digest->get<std::string>()),
                                  file.size, tracker_url, channel);
}

// Works on the bytes alone, without network or disk, and throws at the first rule broken.
// `channel` only serves the error message.
std::shared_ptr<lt::torrent_info> check_torrent_metadata(std::string_view bytes, std::int64_t size,
                                                         const std::string& tracker_url,
                                                         const std::string& channel) {
    lt::error_code error;
    auto info = std::make_shared<lt::torrent_info>(
        lt::span<char const>(bytes.data(), static_cast<long>(bytes.size())), error, lt::from_span);
    if (error) throw std::runtime_error(error.message());

    const lt::file_storage& files = info->files();
    // The count is tested first, because asking for the size of file 0 needs a file to be there.
    if (files.num_files() != 1 || files.file_size(lt::file_index_t{0}) != size) {
        throw std::runtime_error("Torrent must contain exactly the declared game file");
    }
    const std::string name = files.file_path(lt::file_index_t{0});
    const lt::file_flags_t flags = files.file_flags(lt::file_index_t{0});
    const bool has_drive =
        name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
    // download() appends this name to its staging folder, so it has to be one plain component:
    // "..", "a/b" or "C:x" could lead elsewhere. A link or a pad file would not be the regular
    // payload that is hashed and moved afterwards.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\:") != std::string::npos || has_drive ||
        (flags & lt::file_storage::flag_symlink) || (flags & lt::file_storage::flag_pad_file)) {
        throw std::runtime_error("Unsafe torrent file layout");
    }
    // Private torrents get their peers from the tracker, in line with add(), which switches off
    // DHT, local discovery and peer exchange.
    if (!info->priv() || !info->info_hashes().has_v1()) {
        throw std::runtime_error("Only private v1 torrents are supported");
    }
    // Needed on its own, since the loop below would accept an empty list.
    if (info->trackers().empty()) throw std::runtime_error("Torrent has no tracker");
    for (const lt::announce_entry& tracker : info->trackers()) {
        https_url(tracker.url);
        // An exact comparison of text with the address TRACKER_URLS built for the channel; every
        // tracker in the list has to pass.
        if (tracker.url != tracker_url) {
            throw std::runtime_error("Torrent tracker does not match the " + channel + " channel");
        }
    }
    // download() adds and removes the host's web seed itself, according to how the peers do; one
    // named in the torrent would be active outside that policy.
    if (!info->web_seeds().empty()) {
        throw std::runtime_error("Use manifest HTTP fallback instead of torrent web seeds");
    }
    return info;
}

}  // namespace kestrane
