#pragma once

// Where a distribution site keeps what it serves, relative to its root: the one description
// of the layout that the publisher writes, the launcher reads and the tools check, whether the
// site is a folder served by a web server or a bucket behind a cache.
//
//   api/patcher/{channel}/latest/manifest.json     the channel's root manifest (.sig beside it)
//   api/patcher/{channel}/news.json                the channel's news feed
//   api/patcher/{channel}/torrents/{name}          torrent metadata
//   api/patcher/{channel}/patches/{name}           binary patches
//   api/patcher/{channel}/announce                 the tracker, behind the same host
//   releases/{channel}/{version}/                  a release: platform manifests and files
//   launcher/latest/launcher-manifest.json         the launcher manifest (.sig beside it)
//   launcher/{version}/                            launcher builds
//   trust/root/{n}.json                            the trust root chain
//   tracker/whitelist                              every published info-hash

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrane::site {

std::string channel_folder(std::string_view channel);
std::string root_manifest(std::string_view channel);
std::string news_feed(std::string_view channel);
std::string torrents_folder(std::string_view channel);
std::string patches_folder(std::string_view channel);
std::string announce(std::string_view channel);
std::string release_folder(std::string_view channel, std::string_view version);
std::string launcher_manifest();
std::string launcher_release_folder(std::string_view version);
std::string trust_root(std::uint64_t version);
std::string tracker_whitelist();
// The signature file of a document: "{document}.sig".
std::string signature_of(std::string_view document);
// The news feed relative to the root manifest's address, for a root manifest configured by URL.
inline constexpr std::string_view kNewsFromRootManifest = "../news.json";

// What a place in the site holds, in the order a publish puts them into a store: what the
// documents name first, the live documents that name a release last.
enum class Place {
    content,            // game files, torrents, patches, launcher builds: written once
    platform_manifest,  // releases/{channel}/{version}/*.json
    document,           // trust roots, the tracker's whitelist, kept signatures
    signature,          // the signature file beside a live document
    live,               // root manifests, news feeds, the launcher manifest
};
Place place_of(std::string_view relative);
// Whether the bytes under `relative` can never change: content, and platform manifests named
// by their digest.
bool never_changes(std::string_view relative);

// "{origin}/{relative}"; `origin` without a trailing "/" ("https://host[:port]").
std::string url(std::string_view origin, std::string_view relative);
// The same place inside a site folder.
std::filesystem::path file(const std::filesystem::path& site, std::string_view relative);

}  // namespace kestrane::site
