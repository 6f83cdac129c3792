/*
 * Turns the JSON of a platform manifest into Manifest and ManifestFile records, checking kinds and
 * ranges as it reads. Two degrees of strictness run through it: a malformed file entry refuses the
 * whole manifest with ManifestError, while a malformed patch or descriptive field is dropped
 * without a word. The file list is built first, because the "torrents" and "patches" maps are then
 * joined to it by each file's path. Nothing is fetched or written here, and no state is kept
 * between calls.
 */
#include "manifest.h"

#include <cmath>
#include <stdexcept>

#include "base/json_util.h"
#include "base/sha256.h"

namespace kestrane {

namespace {

using nlohmann::json;

// A value of another kind counts as absent, so a caller can't tell a missing key from a number
// where text belongs. Only fields whose loss is bearable go through here; read_file_entry checks
// its required ones itself.
std::optional<std::string> optional_string(const json& data, const char* key) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string version_text(const json& data) {
    const auto it = data.find("version");
    if (it == data.end() || it->is_null()) return "0";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();  // numbers in their decimal form; other kinds as JSON text
}

// No real file comes near 2^53 bytes (8 PiB); the bound keeps every sum of sizes the engine
// forms far from overflowing and every size exact where it passes through a double.
constexpr std::int64_t kMaxFileSize = std::int64_t{1} << 53;

// Null counts as 0 bytes. A float passes when it is whole and in range: 1e3 gives 1000, 10.5 is
// refused as no integer, and 1e300 leaves `size` empty and is refused as out of range.
std::int64_t file_size(const json& value) {
    if (value.is_null()) return 0;
    std::optional<std::int64_t> size;
    // The unsigned case has to come first, since is_number_integer is true for unsigned values
    // too, and one above the int64 range would turn negative in get<std::int64_t>.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxFileSize)) {
            size = static_cast<std::int64_t>(value.get<std::uint64_t>());
        }
    } else if (value.is_number_integer()) {
        size = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number) || number != std::floor(number)) {
            throw ManifestError("Manifest file size is not an integer: " + value.dump());
        }
        // The range is checked before the cast, because converting a double that int64 cannot hold
        // is undefined behaviour.
        if (std::fabs(number) <= static_cast<double>(kMaxFileSize)) {
            size = static_cast<std::int64_t>(number);
        }
    } else {
        throw ManifestError("Manifest file size is not an integer: " + value.dump());
    }
    if (!size || *size < 0 || *size > kMaxFileSize) {
        throw ManifestError("Manifest file size is out of range: " + value.dump());
    }
    return *size;
}

ManifestFile read_file_entry(const json& item) {
    if (!item.is_object()) {
        throw ManifestError("Manifest file entry is not a JSON object: " + item.dump());
    }
    // Keys are checked before any value is read, so a misspelt optional key such as "URL" refuses
    // the entry instead of being lost. A new key in the format must be added to this list first.
    for (const auto& [key, value] : item.items()) {
        if (key != "path" && key != "size" && key != "sha256" && key != "url" && key != "torrent") {
            throw ManifestError("Manifest file entry has an unexpected key: " + key);
        }
    }
    for (const char* key : {"path", "size", "sha256"}) {
        if (!item.contains(key)) {
            throw ManifestError(std::string("Manifest file entry is missing the key: ") + key);
        }
    }
    ManifestFile file;
    if (!item["path"].is_string()) throw ManifestError("Manifest file path is not a string");
    file.path = item["path"].get<std::string>();
    file.size = file_size(item["size"]);
    if (!item["sha256"].is_string()) {
        throw ManifestError("Manifest file sha256 is not a string: " + file.path);
    }
    file.sha256 = item["sha256"].get<std::string>();
    // A null url means the same as none: the address is then formed from the manifest's base_url
    // in Patcher::_resolve_url.
    if (const auto url = item.find("url"); url != item.end() && !url->is_null()) {
        if (!url->is_string())
            throw ManifestError("Manifest file url is not a string: " + file.path);
        file.url = url->get<std::string>();
    }
    if (const auto torrent = item.find("torrent"); torrent != item.end()) file.torrent = *torrent;
    return file;
}

}  // namespace

bool ManifestFile::has_torrent() const {
    return json_truthy(torrent);
}

Manifest Manifest::from_dict(const json& data) {
    if (!data.is_object()) throw ManifestError("Manifest is not a JSON object");
    Manifest manifest;
    if (const auto files = data.find("files"); files != data.end() && !files->is_null()) {
        if (!files->is_array()) throw ManifestError("Manifest files is not a JSON array");
        manifest.files.reserve(files->size());
        // The manifest's order is kept, and the first bad entry throws out of from_dict, so no
        // caller gets a partly filled manifest.
        for (const json& item : *files) manifest.files.push_back(read_file_entry(item));
    }
    // The "torrents" map decides each file's entry, whenever it is absent or an object.
    const auto torrents = data.find("torrents");
    if (torrents == data.end() || torrents->is_object()) {
        for (ManifestFile& file : manifest.files) {
            // The entry's own "torrent" value is dropped even when the map does not name the file.
            // It survives only where "torrents" is present but not an object, null for example.
            file.torrent = nullptr;
            if (torrents != data.end()) {
                if (const auto entry = torrents->find(file.path); entry != torrents->end()) {
                    file.torrent = *entry;
                }
            }
        }
    }
    // "patches": file path to a list of patches. A patch only spares bytes, so an entry that
    // is not well formed is left out rather than refusing the release.
    if (const auto patches = data.find("patches"); patches != data.end() && patches->is_object()) {
        for (ManifestFile& file : manifest.files) {
            const auto list = patches->find(file.path);
            if (list == patches->end() || !list->is_array()) continue;
            for (const json& entry : *list) {
                if (!entry.is_object()) continue;
                const auto from = optional_string(entry, "from");
                const auto url = optional_string(entry, "url");
                const auto digest = optional_string(entry, "sha256");
                const auto size = entry.find("size");
                // The tests run left to right, and each guards the next: the optionals are checked
                // before they are read, and `size` before it is used. An unsigned size beyond the
                // int64 range comes out negative and is skipped as well.
                if (!from || !is_sha256_hex(*from) || !url || !url->starts_with("https://") ||
                    !digest || !is_sha256_hex(*digest) || size == entry.end() ||
                    !size->is_number_integer() || size->get<std::int64_t>() < 0 ||
                    size->get<std::int64_t>() > kMaxFileSize) {
                    continue;
                }
                file.patches.push_back({*from, *url, size->get<std::int64_t>(), *digest});
            }
        }
    }
    manifest.version = version_text(data);
    manifest.base_url = optional_string(data, "baseUrl");
    manifest.release_version = optional_string(data, "releaseVersion");
    manifest.git_hash = optional_string(data, "gitHash");
    manifest.channel = optional_string(data, "channel");
    manifest.platform = optional_string(data, "platform");
    // Without the key the default of true stands, so only a present value can mark a release
    // unavailable.
    if (const auto available = data.find("available"); available != data.end()) {
        manifest.available = json_truthy(*available);
    }
    manifest.executable = optional_string(data, "executable");
    return manifest;
}

}  // namespace kestrane
