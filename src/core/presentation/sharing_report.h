#pragma once

// The texts of the live transfer report, from one transport snapshot.

#include <optional>
#include <string>

#include "p2p/torrent_transport.h"

namespace kestrane {

struct SharingReport {
    std::string status;   // the short report (one to three lines)
    std::string details;  // the detailed report, or empty
};

inline constexpr const char* SHARING_DISABLED_TEXT = "Peer sharing disabled; downloads use CDN.";

// `manifest_torrents`: how many files of the last planned manifest offer a torrent (absent
// before the first plan since the transport started).
SharingReport sharing_report(const TransferSnapshot& snapshot,
                             std::optional<int> manifest_torrents);

}  // namespace kestrane
