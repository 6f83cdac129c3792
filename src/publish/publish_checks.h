#pragma once

// What the publisher refuses before it writes anything: whatever every launcher would refuse
// later (or, worse, accept and fetch over plain HTTP), and sites that publishing would damage.
// Each refusal is a PublishError naming the file or option.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"

namespace kestrane {

// "https://host[:port]" and nothing else: no path, query, fragment or credentials (they would
// land in public manifests and announce URLs).
void check_origin(const std::string& origin);
// A version is one word of letters, digits, ".", "+" and "-".
void check_version_text(const std::string& version);

// The release's regular files, relative and sorted. Refuses links, FIFOs, sockets and
// devices, names with control characters, backslashes, trailing blanks or invalid UTF-8, and
// names the launcher keeps for its own staging files (".p2p-…", ".download-….part").
std::vector<std::filesystem::path> release_files(const std::filesystem::path& source);

// The executable names one of the release's files.
void check_executable(const std::optional<std::string>& executable,
                      const std::vector<std::filesystem::path>& files);

// Refuses a site inside the release folder, and links where the publisher writes.
void check_site(const std::filesystem::path& site, const std::filesystem::path& source,
                const std::string& channel);

// A launcher build's file name is one a launcher accepts as a download name.
void check_build_name(const std::filesystem::path& file);

// Holds the site for one publish: two publishes at once wait for each other, so that neither
// sees the other half-done and the channel never goes back to an older release.
class SiteLock {
  public:
    explicit SiteLock(const std::filesystem::path& site);
    ~SiteLock();
    SiteLock(const SiteLock&) = delete;
    SiteLock& operator=(const SiteLock&) = delete;

  private:
    platform::File file_;
};

}  // namespace kestrane
