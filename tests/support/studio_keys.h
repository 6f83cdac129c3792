#pragma once

// A studio's signing set-up for tests and benchmarks that publish signed releases: key files
// "root-a", "root-b", "game" and "launcher" (".key" and ".key.pub") in `keys`, and trust root 1
// of `site`, whose two root keys both sign it. Header-only: its users link the publisher.

#include <filesystem>
#include <string>

#include "publish/release_signing.h"

namespace kestrane::testing {

inline void make_studio_keys_and_trust_root(const std::filesystem::path& site,
                                            const std::filesystem::path& keys) {
    std::filesystem::create_directories(keys);
    for (const char* name : {"root-a", "root-b", "game", "launcher"}) {
        generate_key_files(keys / (std::string(name) + ".key"));
    }
    TrustRootOptions root;
    root.site = site;
    root.root_keys = {keys / "root-a.key.pub", keys / "root-b.key.pub"};
    root.game_keys = {keys / "game.key.pub"};
    root.launcher_keys = {keys / "launcher.key.pub"};
    root.signing_keys = {keys / "root-a.key", keys / "root-b.key"};
    publish_trust_root(root);
}

}  // namespace kestrane::testing
