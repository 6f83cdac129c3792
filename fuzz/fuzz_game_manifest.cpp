// A game or root manifest as a server sends it: parsed, read, and each path and URL resolved.
#include <cstdlib>

#include "base/json_util.h"
#include "fuzz_input.h"
#include "patcher/patcher.h"

// Every input reuses one Patcher, rooted in the scratch folder, so its construction is paid only
// once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrane;
    static Patcher patcher(fuzz::scratch_dir() / "install");
    nlohmann::json document;
    try {
        document = parse_outside_json(fuzz::as_text(data, size));
    } catch (const std::exception&) {
        // Text that does not parse ends the run, as every later call needs the document.
        return 0;
    }
    // This has its own try, so a throw here still lets the same document be read as a game
    // manifest below.
    try {
        (void)patcher._root_release_version(document);
        (void)patcher._platform_manifest_url("https://cdn.example.test/dev/root.json", document,
                                             "linux");
    } catch (const std::exception&) {
    }
    try {
        const Manifest manifest = Manifest::from_dict(document);
        for (const ManifestFile& file : manifest.files) {
            // Caught per file, so one refused path does not keep later files from being resolved.
            try {
                (void)patcher._target_path(file.path);
                (void)patcher._resolve_url(manifest, file);
            } catch (const std::exception&) {
            }
        }
        (void)patcher.plan_update(manifest);
    } catch (const std::exception&) {
    }
    return 0;
}
