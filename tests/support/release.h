#pragma once

// Builds a game release for tests: file contents served by the loopback HTTPS server and the
// single-level manifest that describes them.

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/https_fixture.h"

namespace kestrane::testing {

class Release {
  public:
    Release(HttpsServer& server, std::string prefix = "/files")
        : server_(server), prefix_(std::move(prefix)) {}

    // Adds a file served at {prefix}/{path}; `manifest_size` overrides the size the manifest
    // states (to make the server disagree with it).
    Release& add(const std::string& path, const std::string& content,
                 std::optional<std::int64_t> manifest_size = std::nullopt);
    Release& torrent(const std::string& path, nlohmann::json entry);
    Release& executable(const std::string& path);

    // Serves the manifest at `manifest_path` and returns its URL.
    std::string publish(const std::string& manifest_path = "/root.json",
                        const std::string& release_version = "1.0");
    nlohmann::json manifest_json(const std::string& release_version = "1.0") const;
    // Where the engine asks for the file: backslashes become "/".
    std::string file_url_path(std::string path) const {
        std::replace(path.begin(), path.end(), '\\', '/');
        return prefix_ + "/" + path;
    }
    const std::string& content(const std::string& path) const { return contents_.at(path); }

  private:
    HttpsServer& server_;
    std::string prefix_;
    nlohmann::json files_ = nlohmann::json::array();
    nlohmann::json torrents_ = nlohmann::json::object();
    std::map<std::string, std::string> contents_;
    std::optional<std::string> executable_;
};

// A launcher manifest naming `version` with one build for this system: `build` served at
// `build_url`.
nlohmann::json launcher_manifest(const std::string& version, const std::string& build_url,
                                 const std::string& build);

}  // namespace kestrane::testing
