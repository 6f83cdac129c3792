/*
 * Refuses bad input to a publish by throwing PublishError, and then holds the site through a lock
 * object. The checks keep no state between calls and write nothing; the first write is the lock's,
 * which creates the site folder and its lock file. A release publish runs the checks first:
 * release_files walks the source and vets each name, and its list feeds check_executable. The lock
 * comes after them and must outlive the writes.
 */
#include "publish/publish_checks.h"

#include <set>

#include <algorithm>
#include <cstring>
#include <regex>

#include "launcher_update/launcher_update_checker.h"
#include "net/site_layout.h"
#include "publish/publish_error.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

// The name with every byte that is not printable ASCII written as \xNN, for messages.
std::string shown(const std::string& name) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned, since a negative char would index outside kDigits. A tab
    // (0x09) becomes \x09, and the backslash itself becomes \x5c, so an escape cannot be confused
    // with a literal one.
    for (const unsigned char c : name) {
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool valid_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length. For C3 A9, 0xC3 >> 5 is 6, so two
        // bytes are expected, and 0xA9 & 0xC0 is 0x80, a continuation. A stray continuation byte
        // as lead gives 0 and is refused, as is a sequence cut off by the end of the text.
        std::size_t length = c < 0x80           ? 1
                             : (c >> 5) == 0x6  ? 2
                             : (c >> 4) == 0xe  ? 3
                             : (c >> 3) == 0x1e ? 4
                                                : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

void check_name(const fs::path& relative) {
    const std::string whole = relative.generic_string();
    if (!valid_utf8(whole)) {
        throw PublishError("File name is not valid UTF-8: " + shown(whole));
    }
    // Each component is tested, not just the last, so a folder named "data " is refused as well.
    for (const fs::path& part : relative) {
        const std::string name = part.string();
        const bool control = std::any_of(name.begin(), name.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7f;
        });
        if (control) {
            throw PublishError("File name has a control character: " + shown(whole));
        }
        if (name.find('\\') != std::string::npos) {
            throw PublishError("File name has a backslash, which launchers read as a folder: " +
                               shown(whole));
        }
        if (!name.empty() && name.back() == ' ') {
            throw PublishError("File name ends in a blank: '" + whole + "'");
        }
        // The launcher sweeps these as leftovers of its own transfers, and would fetch the
        // file again at every update.
        if (name.rfind(".p2p-", 0) == 0 || (name.rfind(".download-", 0) == 0 && name.size() > 5 &&
                                            name.compare(name.size() - 5, 5, ".part") == 0)) {
            throw PublishError("File name is kept for the launcher's staging files: " + whole);
        }
    }
}

}  // namespace

void check_origin(const std::string& origin) {
    // The host is a bracketed IPv6 address or a name that begins and ends with a letter or digit.
    // Even a trailing slash fails, because callers append paths that start with one.
    static const std::regex kOrigin(
        R"(^https://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?)(:[0-9]{1,5})?$)");
    if (!std::regex_match(origin, kOrigin)) {
        throw PublishError("--origin must be https://HOST[:PORT] with nothing after it, not '" +
                           shown(origin) + "'");
    }
}

void check_version_text(const std::string& version) {
    // The first character must be a letter or digit, so "..", "-x" and an empty text fail while
    // "1.2.0-rc.1" passes. The version becomes a folder name, hence no slash. Semantic version
    // order is tested separately, by the publisher.
    static const std::regex kVersion(R"(^[0-9A-Za-z][0-9A-Za-z.+-]*$)");
    if (!std::regex_match(version, kVersion)) {
        throw PublishError("--version must be one word such as 1.2.0, not '" + shown(version) +
                           "'");
    }
}

std::vector<fs::path> release_files(const fs::path& source) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        const fs::path relative = fs::relative(entry.path(), source);
        check_name(relative);
        // This comes before the folder test because is_directory follows links: a link to a folder
        // would otherwise be skipped in silence.
        if (entry.is_symlink()) {
            throw PublishError("Symbolic links cannot be published: " + entry.path().string());
        }
        if (entry.is_directory()) continue;
        if (!entry.is_regular_file()) {
            throw PublishError("Not a regular file (a FIFO, socket or device): " +
                               entry.path().string());
        }
        files.push_back(relative);
    }
    // Directory iteration has no specified order; sorting gives the manifest's file entries a
    // repeatable one.
    std::sort(files.begin(), files.end());
    return files;
}

void check_executable(const std::optional<std::string>& executable,
                      const std::vector<fs::path>& files) {
    if (!executable) return;
    // The match is exact, on the path with forward slashes: "bin/game" is found, "./bin/game" is
    // not.
    const bool found = std::any_of(files.begin(), files.end(), [&](const fs::path& file) {
        return file.generic_string() == *executable;
    });
    if (!found) {
        throw PublishError("--executable " + shown(*executable) +
                           " is not a file of the release folder");
    }
}

void check_site(const fs::path& site, const fs::path& source, const std::string& channel) {
    std::error_code error;
    // The site may not exist yet, so only the part that exists is resolved through links.
    const fs::path site_path = fs::weakly_canonical(fs::absolute(site), error);
    const fs::path source_path = fs::weakly_canonical(fs::absolute(source), error);
    // Paths are compared by component. With source /a/rel, the site /a/rel/site uses up the whole
    // source path and is refused, as is /a/rel itself; /a/rel2 differs at its last component and
    // passes.
    const auto mismatch =
        std::mismatch(source_path.begin(), source_path.end(), site_path.begin(), site_path.end());
    if (mismatch.first == source_path.end()) {
        throw PublishError("The site " + site.string() + " lies inside the release folder " +
                           source.string() + ", which would publish the site itself");
    }
    // Written through a link, a publish would land wherever the link points: every folder on
    // the way to what publishing writes.
    std::set<fs::path> folders;
    // The "x" stands for a file or version, so that parent_path yields the folder that holds it.
    for (const std::string& written :
         {site::root_manifest(channel), site::torrents_folder(channel) + "/x",
          site::patches_folder(channel) + "/x", site::release_folder(channel, "x"),
          site::launcher_manifest(), site::trust_root(1), site::tracker_whitelist()}) {
        // The walk ends at an empty path, which only relative paths reach: the parent of "/" is
        // "/" again.
        for (fs::path part = fs::path(written).parent_path(); !part.empty();
             part = part.parent_path()) {
            folders.insert(part);
        }
    }
    for (const fs::path& part : folders) {
        // A folder that does not exist yet counts as no link, so a first publish passes.
        if (fs::is_symlink(site / part, error)) {
            throw PublishError("The site's " + part.generic_string() +
                               " is a link; publishing writes only into the site itself");
        }
    }
}

void check_build_name(const fs::path& file) {
    try {
        // Called only for its exception; the returned name is not used.
        safe_file_name(file.filename().string());
    } catch (const std::exception&) {
        throw PublishError("Launcher build name is not one a launcher accepts: " +
                           shown(file.filename().string()));
    }
}

SiteLock::SiteLock(const fs::path& site) {
    std::error_code error;
    // The error is not examined here: if the folder could not be made, opening the lock file below
    // fails and reports it.
    fs::create_directories(site, error);
    const fs::path path = site / ".publish.lock";
    std::optional<platform::File> file = platform::File::try_open(
        path, {.access = platform::FileAccess::read_write, .create = true, .permissions = 0644},
        error);
    if (!file) throw PublishError("Site folder is not writable: " + site.string());
    try {
        file->lock();
    } catch (const FileSystemError&) {
        throw PublishError("Cannot lock the site " + site.string());
    }
    file_ = std::move(*file);
}

SiteLock::~SiteLock() = default;

}  // namespace kestrane
