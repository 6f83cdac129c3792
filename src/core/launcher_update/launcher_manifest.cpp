/*
 * Turns the parsed JSON of an update manifest into typed values and picks the build that suits a
 * given system. from_dict checks the top-level fields and passes each array element to
 * read_artifact; the first fault throws LauncherManifestError, so a caller gets a complete
 * manifest or none. select_artifact then compares the os and arch strings of those builds with
 * names such as current_os_name and current_arch return. Nothing here keeps state between calls.
 */
#include "launcher_update/launcher_manifest.h"

#include <algorithm>

#include "base/text_util.h"
#include "platform/system.h"

namespace kestrane {

namespace {

using nlohmann::json;

// Being [[noreturn]], it ends each check below: code after a failed test can use the iterator or
// value without testing it again.
[[noreturn]] void fail(const std::string& message) {
    throw LauncherManifestError(message);
}

// A required string that is not blank, trimmed; else "Launcher update manifest is missing {key}".
std::string required_string(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() ||
        trim_view(it->get_ref<const std::string&>()).empty()) {
        fail(std::string("Launcher update manifest is missing ") + key);
    }
    return trim(it->get_ref<const std::string&>());
}

// An absent key and an explicit null both give nullopt, but a value that is present must be
// usable: "", "  " or 5 is an error, not treated as absent.
std::optional<std::string> optional_string(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string() || trim_view(it->get_ref<const std::string&>()).empty()) {
        fail(std::string("Launcher update manifest has invalid ") + key);
    }
    return trim(it->get_ref<const std::string&>());
}

LauncherArtifact read_artifact(const json& item) {
    if (!item.is_object()) fail("Launcher manifest artifact is not a JSON object");
    LauncherArtifact artifact;

    const auto size = item.find("size");
    // The library counts unsigned numbers as integers too, so both kinds are range-checked before
    // the conversion to int64_t: -1 fails the signed test, 9223372036854775808 fails the unsigned
    // one, and 12.0 is a float and fails at once. 0 passes, but the key itself must be there.
    if (size == item.end() || !size->is_number_integer() ||
        (!size->is_number_unsigned() && size->get<std::int64_t>() < 0) ||
        (size->is_number_unsigned() &&
         size->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        fail("Launcher manifest artifact has invalid size");
    }
    artifact.size = size->get<std::int64_t>();

    const auto sha = item.find("sha256");
    if (sha == item.end() || !sha->is_string() ||
        trim_view(sha->get_ref<const std::string&>()).empty()) {
        fail("Launcher update manifest is missing sha256");
    }
    // Trimmed and lowercased before the checks, so upper-case digits are accepted and the range
    // test needs only a to f.
    artifact.sha256 = ascii_lower(trim_view(sha->get_ref<const std::string&>()));
    if (artifact.sha256.size() != 64 ||
        !std::all_of(artifact.sha256.begin(), artifact.sha256.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        fail("Launcher manifest artifact has invalid sha256");
    }

    // Only an absent key keeps the default from the struct; a null is present but not a string, so
    // it is refused.
    if (const auto kind = item.find("kind"); kind != item.end()) {
        if (!kind->is_string() || (*kind != "portable" && *kind != "installer")) {
            fail("Launcher manifest artifact has invalid kind");
        }
        artifact.kind = kind->get<std::string>();
    }
    if (const auto primary = item.find("primary"); primary != item.end()) {
        if (!primary->is_boolean()) fail("Launcher manifest artifact has invalid primary");
        artifact.primary = primary->get<bool>();
    }
    artifact.os = required_string(item, "os");
    artifact.arch = required_string(item, "arch");
    artifact.url = required_string(item, "url");
    artifact.file = required_string(item, "file");
    return artifact;
}

}  // namespace

LauncherUpdateManifest LauncherUpdateManifest::from_dict(const json& data) {
    if (!data.is_object()) fail("Launcher update manifest is not a JSON object");
    LauncherUpdateManifest manifest;
    manifest.version = required_string(data, "version");
    manifest.tag = required_string(data, "tag");
    manifest.generated_at = required_string(data, "generatedAt");
    const auto artifacts = data.find("artifacts");
    if (artifacts == data.end() || !artifacts->is_array() || artifacts->empty()) {
        fail("Launcher update manifest does not contain artifacts");
    }
    // One bad build rejects the whole manifest, even if it is meant for another system.
    for (const json& item : *artifacts) manifest.artifacts.push_back(read_artifact(item));
    manifest.minimum_supported_version = optional_string(data, "minimumSupportedVersion");
    manifest.release_notes_url = optional_string(data, "releaseNotesUrl");
    return manifest;
}

std::string current_os_name() {
    switch (platform::current_system()) {
        case platform::System::windows:
            return "windows";
        case platform::System::macos:
            return "macos";
        case platform::System::linux_or_other:
            break;
    }
    return "linux";
}

std::string normalize_arch(const std::string& reported) {
    const std::string machine = ascii_lower(reported);
    if (machine == "x64" || machine == "amd64" || machine == "x86_64") return "x64";
    if (machine == "arm64" || machine == "aarch64") return "arm64";
    // An empty name gets a word of its own, so that error texts and comparisons never carry a
    // blank architecture.
    if (machine.empty()) return "unknown";
    return machine;
}

std::string current_arch() {
    return normalize_arch(platform::machine_arch());
}

bool is_debian_package(const LauncherArtifact& artifact) {
    return ascii_lower(artifact.file).ends_with(".deb");
}

LauncherArtifact select_artifact(const LauncherUpdateManifest& manifest, const std::string& os_name,
                                 const std::string& arch, bool debian_package) {
    std::vector<const LauncherArtifact*> candidates;
    std::vector<const LauncherArtifact*> packages;
    for (const LauncherArtifact& artifact : manifest.artifacts) {
        // An exact comparison: the manifest's own names are not normalized, so a build listed as
        // "x86_64" does not match "x64".
        if (artifact.os != os_name || artifact.arch != arch) continue;
        (is_debian_package(artifact) ? packages : candidates).push_back(&artifact);
    }
    // Without a matching package this falls through to the ordinary candidates.
    if (debian_package && !packages.empty()) {
        for (const LauncherArtifact* artifact : packages) {
            if (artifact->primary) return *artifact;
        }
        return *packages.front();
    }
    for (const LauncherArtifact* artifact : candidates) {
        if (artifact->primary) return *artifact;
    }
    // Reached only when no candidate is primary: of a portable build listed first and an installer
    // listed second, the installer wins.
    for (const LauncherArtifact* artifact : candidates) {
        if (artifact->kind == "installer") return *artifact;
    }
    if (!candidates.empty()) return *candidates.front();
    std::string available;
    // Lists the builds of every system, in manifest order and with repeats, for example
    // "windows/x64, linux/x64".
    for (const LauncherArtifact& artifact : manifest.artifacts) {
        if (!available.empty()) available += ", ";
        available += artifact.os + "/" + artifact.arch;
    }
    throw std::runtime_error("No launcher update artifact for " + os_name + "/" + arch +
                             "; available: " + available);
}

}  // namespace kestrane
