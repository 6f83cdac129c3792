// The launcher manifest as a server sends it, and the choice of a build from it.
#include "base/json_util.h"
#include "fuzz_input.h"
#include "launcher_update/launcher_manifest.h"
#include "launcher_update/launcher_update_checker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrane;
    try {
        const LauncherUpdateManifest manifest =
            LauncherUpdateManifest::from_dict(parse_outside_json(fuzz::as_text(data, size)));
        for (const char* os : {"linux", "windows", "macos"}) {
            try {
                const LauncherArtifact artifact = select_artifact(manifest, os, "x64");
                (void)launcher_artifact_cache_path(artifact, "/cache");
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
