/*
 * Remembers one release name per install folder in a JSON array beside the settings file. Reader
 * and writer share the path rule and the folder key, so a record written for a folder is found
 * again under another spelling of its path. A write puts the new record first and replaces the
 * whole list, which keeps the list ordered by how recently folders were written. A list that
 * cannot be read counts as empty, so the next write starts it afresh.
 */
#include "settings/installed_releases.h"

#include <nlohmann/json.hpp>

#include "base/file_util.h"
#include "base/json_util.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// A player rarely has more than a couple of installations; old folders fall out.
constexpr std::size_t kMaxFolders = 16;
constexpr std::size_t kMaxReleaseLength = 200;

// The path is normalised as text: "/games/./k" and "/games/k" give one key, but symbolic links are
// not resolved.
std::string folder_key(const fs::path& install_dir) {
    std::error_code ignored;
    return fs::absolute(install_dir, ignored).lexically_normal().string();
}

nlohmann::ordered_json read_records(const fs::path& path) {
    const SmallFileRead read = read_small_file(path, kSmallFileMaxBytes);
    if (read.status != SmallFileRead::Status::ok) return nlohmann::ordered_json::array();
    auto records = parse_outside_json_or_discarded<nlohmann::ordered_json>(read.text);
    if (!records.is_array()) return nlohmann::ordered_json::array();
    return records;
}

}  // namespace

fs::path installed_releases_path(const fs::path& settings_path) {
    return settings_path.parent_path() / "installed-releases.json";
}

std::optional<std::string> read_installed_release(const fs::path& settings_path,
                                                  const fs::path& install_dir) {
    const std::string key = folder_key(install_dir);
    for (const auto& record : read_records(installed_releases_path(settings_path))) {
        if (!record.is_object()) continue;
        const auto folder = record.find("folder");
        const auto release = record.find("release");
        if (folder == record.end() || release == record.end() || !folder->is_string() ||
            !release->is_string()) {
            continue;
        }
        const auto& text = release->get_ref<const std::string&>();
        if (folder->get_ref<const std::string&>() == key && !text.empty() &&
            text.size() <= kMaxReleaseLength) {
            return text;
        }
    }
    return std::nullopt;
}

void write_installed_release(const fs::path& settings_path, const fs::path& install_dir,
                             const std::string& release) {
    // The reader skips such names, so storing one would only lose the folder's earlier record.
    if (release.empty() || release.size() > kMaxReleaseLength) return;
    const fs::path path = installed_releases_path(settings_path);
    const std::string key = folder_key(install_dir);
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    kept.push_back({{"folder", key}, {"release", release}});
    // Older records follow until there are 16, so a seventeenth folder pushes out the last in the
    // list. The folder's own earlier record is dropped, which prevents duplicates.
    for (const auto& record : read_records(path)) {
        if (kept.size() >= kMaxFolders) break;
        // contains() has to come first, because operator[] on a const object requires the key to
        // exist.
        if (!record.is_object() || !record.contains("folder") || record["folder"] == key) {
            continue;
        }
        kept.push_back(record);
    }
    fs::create_directories(path.parent_path());
    write_file_atomically(path, dump_launcher_json(kept));
}

}  // namespace kestrane
