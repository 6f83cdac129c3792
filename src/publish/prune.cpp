#include "publish/prune.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/file_util.h"
#include "base/json_util.h"
#include "launcher_update/semver.h"
#include "net/site_layout.h"
#include "publish/publish_error.h"
#include "publish/site_layout.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

nlohmann::json read_json(const fs::path& file) {
    return parse_outside_json_or_discarded(read_file(file).value_or(""));
}

std::optional<std::string> version_in(const nlohmann::json& json) {
    for (const char* key : {"releaseVersion", "version"}) {
        if (json.is_object() && json.contains(key) && json[key].is_string()) {
            return json[key].get<std::string>();
        }
    }
    return std::nullopt;
}

bool is_version(const std::string& text) {
    try {
        parse_semver(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The releases of one channel (or of the launcher's builds), and when each was last named.
struct Lineage {
    std::optional<std::string> live;
    std::vector<std::string> versions;             // newest first
    std::map<std::string, std::time_t> published;  // a version's first object's time
};

// When each version stopped being named: never for those kept; for an older one, when the next
// newer one came; for one newer than the live release (never live), when it was written.
std::map<std::string, std::optional<std::time_t>> last_named(const Lineage& l, int keep,
                                                             std::time_t now) {
    std::map<std::string, std::optional<std::time_t>> named;
    int kept = 0;
    std::optional<std::time_t> replaced_at;
    for (const std::string& version : l.versions) {  // newest first
        const bool newer_than_live = !l.live || is_newer_version(version, *l.live);
        if (newer_than_live) {
            named[version] = l.published.at(version);
            continue;
        }
        if (kept < keep) {
            ++kept;
            named[version] = std::nullopt;  // needed
        } else {
            named[version] = replaced_at.value_or(now);
        }
        replaced_at = l.published.at(version);
    }
    return named;
}

// Each release folder's objects by "{channel}/{version}" ("launcher/{version}" for builds),
// and each channel's releases.
struct Releases {
    std::map<std::string, Lineage> lineages;
    std::map<std::string, std::vector<const StoredObject*>> members;
};

Releases releases_of(const std::vector<StoredObject>& objects, const fs::path& folder) {
    Releases found;
    for (const StoredObject& object : objects) {
        const std::string& r = object.relative;
        std::string channel, version;
        if (r.starts_with("releases/")) {
            const auto a = r.find('/', 9);
            const auto b = a == std::string::npos ? a : r.find('/', a + 1);
            if (b == std::string::npos) continue;
            channel = r.substr(9, a - 9);
            version = r.substr(a + 1, b - a - 1);
        } else if (site::place_of(r) == site::Place::content && r.starts_with("launcher/")) {
            channel = "launcher";
            version = r.substr(9, r.find('/', 9) - 9);
        } else {
            continue;
        }
        if (!is_version(version)) continue;
        Lineage& lineage = found.lineages[channel];
        auto [at, fresh] = lineage.published.emplace(version, object.modified);
        if (!fresh) at->second = std::min(at->second, object.modified);
        found.members[channel + "/" + version].push_back(&object);
    }
    for (auto& [channel, lineage] : found.lineages) {
        lineage.live = version_in(
            read_json(site::file(folder, channel == "launcher" ? site::launcher_manifest()
                                                               : site::root_manifest(channel))));
        for (const auto& [version, time] : lineage.published) lineage.versions.push_back(version);
        std::sort(
            lineage.versions.begin(), lineage.versions.end(),
            [](const std::string& a, const std::string& b) { return is_newer_version(a, b); });
    }
    return found;
}

// The torrents' and patches' places a platform manifest names.
std::vector<std::string> named_by(const fs::path& manifest_file) {
    std::vector<std::string> named;
    const auto manifest = read_json(manifest_file);
    if (!manifest.is_object()) return named;
    for (const char* field : {"torrents", "patches"}) {
        if (!manifest.contains(field) || !manifest[field].is_object()) continue;
        for (const auto& [path, entry] : manifest[field].items()) {
            for (const auto& item : entry.is_array() ? entry : nlohmann::json{entry}) {
                if (!item.is_object() || !item.contains("url") || !item["url"].is_string())
                    continue;
                if (auto relative = relative_of_url(item["url"].get<std::string>())) {
                    named.push_back(std::move(*relative));
                }
            }
        }
    }
    return named;
}

// Everything that may go: the releases past the kept ones and past the grace, and the
// torrents and patches that only such releases (or none) name.
std::set<std::string> what_may_go(const std::vector<StoredObject>& objects,
                                  const Releases& releases, const fs::path& folder,
                                  const PruneOptions& o) {
    const std::time_t grace = static_cast<std::time_t>(o.grace_days) * 24 * 60 * 60;
    const auto may_go = [&](const std::optional<std::time_t>& named) {
        return named && o.now - *named >= grace;
    };
    // The latest time a release named each torrent and patch; nullopt: a kept one names it.
    std::map<std::string, std::optional<std::time_t>> named_elsewhere;
    std::set<std::string> going;
    for (const auto& [channel, lineage] : releases.lineages) {
        for (const auto& [version, named] : last_named(lineage, o.keep, o.now)) {
            const bool release_goes = may_go(named);
            for (const StoredObject* object : releases.members.at(channel + "/" + version)) {
                if (release_goes) going.insert(object->relative);
                if (site::place_of(object->relative) != site::Place::platform_manifest) continue;
                for (const std::string& relative : named_by(site::file(folder, object->relative))) {
                    auto [at, fresh] = named_elsewhere.emplace(relative, named);
                    if (!fresh && at->second) {
                        at->second = named ? std::max(*at->second, *named) : named;
                    }
                }
            }
        }
    }
    // Torrents and patches no release names: what a stopped publish left, kept for the grace.
    for (const StoredObject& object : objects) {
        const std::string& r = object.relative;
        if (site::place_of(r) != site::Place::content || !r.starts_with("api/")) continue;
        const auto named = named_elsewhere.find(r);
        if (may_go(named == named_elsewhere.end() ? object.modified : named->second)) {
            going.insert(r);
        }
    }
    return going;
}

// "releases/dev/1.0.0", "launcher/1.2.0", "api/patcher/dev/patches": what a line reports.
std::string group_of(const std::string& r) {
    if (r.starts_with("releases/")) return r.substr(0, r.find('/', r.find('/', 9) + 1));
    if (r.starts_with("launcher/")) return r.substr(0, r.find('/', 9));
    return r.substr(0, r.rfind('/'));
}

}  // namespace

PruneResult prune_site(Site& site, const PruneOptions& o) {
    if (o.keep < 1) throw PublishError("--keep is at least 1: the live release stays");
    if (o.grace_days < 0) throw PublishError("--grace takes a number of days");
    const std::vector<StoredObject> objects = site.list("");
    const std::set<std::string> going =
        what_may_go(objects, releases_of(objects, site.folder()), site.folder(), o);

    // Manifests before the files they name, so that nothing ever names what is gone.
    std::vector<const StoredObject*> order;
    for (const StoredObject& object : objects) {
        if (going.contains(object.relative)) order.push_back(&object);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        return site::place_of(a->relative) == site::Place::platform_manifest &&
               site::place_of(b->relative) != site::Place::platform_manifest;
    });
    PruneResult result;
    std::map<std::string, std::pair<std::size_t, std::int64_t>> said;  // objects, bytes
    for (const StoredObject* object : order) {
        if (!o.dry_run) site.remove(object->relative);
        auto& [count, bytes] = said[group_of(object->relative)];
        ++count;
        bytes += object->size;
        ++result.objects;
        result.bytes += object->size;
    }
    for (const auto& [group, figures] : said) {
        result.lines.push_back(group + ": " + std::to_string(figures.first) +
                               (figures.first == 1 ? " object, " : " objects, ") +
                               std::to_string(figures.second) + " bytes");
    }
    return result;
}

}  // namespace kestrane
