/*
 * Collects the files of a test release and describes them in a JSON manifest. Each added file is
 * served at once, while the manifest is built from the collected entries only when asked for, so
 * files, torrents and the executable are set before publishing.
 */
#include "support/release.h"

#include "base/sha256.h"
#include "launcher_update/launcher_manifest.h"
#include "support/stand_in_game.h"

namespace kestrane::testing {

Release& Release::add(const std::string& path, const std::string& content,
                      std::optional<std::int64_t> manifest_size) {
    contents_[path] = content;
    // The hash is that of the real content even when manifest_size overrides the size. Adding a
    // path twice appends a second entry here, though the served body and contents_ keep only the
    // newer content.
    files_.push_back({{"path", path},
                      {"size", manifest_size.value_or(static_cast<std::int64_t>(content.size()))},
                      {"sha256", sha256_hex(content)}});
    server_.serve_body(file_url_path(path), content);
    return *this;
}

Release& Release::torrent(const std::string& path, nlohmann::json entry) {
    torrents_[path] = std::move(entry);
    return *this;
}

Release& Release::executable(const std::string& path) {
    executable_ = path;
    return *this;
}

nlohmann::json Release::manifest_json(const std::string& release_version) const {
    nlohmann::json manifest = {{"releaseVersion", release_version},
                               {"baseUrl", server_.url(prefix_)},
                               {"files", files_},
                               {"torrents", torrents_}};
    if (executable_) manifest["executable"] = *executable_;
    return manifest;
}

std::string Release::publish(const std::string& manifest_path, const std::string& release_version) {
    // Serves a snapshot: later additions show up only after publishing again.
    server_.serve_body(manifest_path, manifest_json(release_version).dump());
    return server_.url(manifest_path);
}

nlohmann::json launcher_manifest(const std::string& version, const std::string& build_url,
                                 const std::string& build) {
    // Only describes the build; the caller serves it at build_url. The extra braces around the
    // artifact make a list with one object.
    return {{"version", version},
            {"tag", "v" + version},
            {"generatedAt", "2026-12-14T00:00:00Z"},
            {"artifacts",
             {{{"os", current_os_name()},
               {"arch", current_arch()},
               {"url", build_url},
               {"file", launcher_build_file_name()},
               {"size", build.size()},
               {"sha256", sha256_hex(build)}}}}};
}

}  // namespace kestrane::testing
