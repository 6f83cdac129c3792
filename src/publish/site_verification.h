#pragma once

// Checking a published site as a launcher that pins its trust anchor would, and signing a
// channel's release again without changing it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "publish/release_signing.h"

namespace kestrane {

// Signs the channel's published release again with a new expiry (and the next sequence),
// without changing it; `channel` "launcher" signs the launcher manifest again.
std::optional<std::string> resign(const std::filesystem::path& site, const std::string& channel,
                                  const SigningOptions& signing);

// Checks what was just published on `channel` ("dev", "prod" or "launcher") as a launcher that
// pins the site's trust anchor would, without reading the game files again. Throws PublishError
// ("Launchers would refuse …") when one would refuse it.
void verify_published(const std::filesystem::path& site, const std::string& channel,
                      const SiteTrust& trust);

// Checks a site exactly as a launcher would, against the trust root a launcher pins: the trust
// root chain, each channel's signed release with its manifests and files, and the launcher
// manifest. Returns a line per thing checked; throws at the first refusal.
// `fetch` brings a file the site holds elsewhere (a bucket's) into its folder; false: none.
using SiteFetch = std::function<bool(const std::string& relative)>;
std::vector<std::string> verify_site(const std::filesystem::path& site, const std::string& origin,
                                     const std::string& pinned_trust_root,
                                     const SiteFetch& fetch = nullptr);

}  // namespace kestrane
