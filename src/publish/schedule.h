#pragma once

// A channel's upcoming release: published ahead of the hour it goes live (`release --live-at`),
// named in the root manifest beside the current release, so that launchers fetch it before
// that hour while the current release stays what they install. The time can move, the release
// can be withdrawn, and `go-live` makes it the channel's release; only that changes what
// launchers install. Every change writes the root manifest again, signed (on a signed site)
// with the next sequence, the signature pinning every platform manifest it names, current and
// upcoming.
//
//   {"releaseVersion": "1.1.0", "platforms": {...},
//    "upcoming": {"releaseVersion": "1.2.0", "liveAt": "2027-01-20T18:00:00Z",
//                 "platforms": {"linux": {"manifestUrl": "…/linux-{sha256}.json"}}}}

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "publish/release_signing.h"

namespace kestrane {

// "YYYY-MM-DDTHH:MM:SSZ", a real instant; refuses anything else.
void check_live_at(const std::string& text);

// The documents a root manifest's signature pins: the root itself, and every platform manifest
// it names (current and upcoming) as the site holds them.
std::map<std::string, DocumentDigest> root_documents(const std::filesystem::path& site,
                                                     const std::string& root_text);

struct ScheduleOptions {
    std::filesystem::path site;
    std::string channel = "dev";
    SigningOptions signing;  // the game-release keys; required on a signed site
};

// Makes the upcoming release the channel's release; its version.
std::string go_live(const ScheduleOptions& options);
// Moves the upcoming release's hour.
void move_upcoming(const ScheduleOptions& options, const std::string& live_at);
// Takes the upcoming release out of the root manifest (its files stay until pruned); its
// version.
std::string withdraw_upcoming(const ScheduleOptions& options);

}  // namespace kestrane
