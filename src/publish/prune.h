#pragma once

// Retention: what a site may let go of. Every channel keeps its last K releases (the live one
// and those before it) with whatever they name, and everything any channel named within the
// grace period, so a launcher half-way through a release that was just replaced still finds
// its files. Documents (manifests, signatures, trust roots, news) are never removed.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "publish/site.h"

namespace kestrane {

struct PruneOptions {
    int keep = 3;        // releases kept per channel, the live one among them; at least 1
    int grace_days = 7;  // what was named within this many days stays
    std::time_t now = std::time(nullptr);
    bool dry_run = false;  // say what would go, remove nothing
};

struct PruneResult {
    std::vector<std::string> lines;  // one per release or kind of object removed
    std::size_t objects = 0;
    std::int64_t bytes = 0;
};

PruneResult prune_site(Site& site, const PruneOptions& options);

}  // namespace kestrane
