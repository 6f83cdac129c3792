// Patcher: safe target paths, local digests with the signature cache, and update planning.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/file_util.h"
#include "base/sha256.h"
#include "base/text_util.h"
#include "patcher/patcher.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace kestrane {

namespace fs = std::filesystem;

namespace {

FileSignature signature_of(const platform::FileStatus& st) {
    FileSignature signature;
    signature.device = st.device;
    signature.file_number = st.identity;
    signature.size = st.size;
    signature.mtime_ns = st.modified_ns;
    signature.ctime_ns = st.changed_ns;
    return signature;
}

// The status, links followed, telling "nothing there" apart from real failures.
bool stat_existing(const fs::path& path, platform::FileStatus& st) {
    std::error_code error;
    if (auto found = platform::status_of(path, true, error)) {
        st = *found;
        return true;
    }
    if (platform::is_missing(error)) return false;
    throw FileSystemError(error, path);
}

bool is_inside(const fs::path& root, const fs::path& candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        if (c == candidate.end() || *r != *c) return false;
    }
    return c != candidate.end();  // the folder itself is not a file inside it
}

// Resolves every symbolic link of a path that need not exist. A dangling link is followed to
// where it points as well, since a write through it would land there.
fs::path resolve_links(const fs::path& path) {
    try {
        fs::path resolved = fs::weakly_canonical(path);
        for (int hops = 0; hops < 40; ++hops) {
            std::error_code error;
            const auto st = platform::status_of(resolved, false, error);
            if (!st || !st->link) return resolved;
            const fs::path link = fs::read_symlink(resolved);
            resolved =
                fs::weakly_canonical(link.is_absolute() ? link : resolved.parent_path() / link);
        }
    } catch (const fs::filesystem_error& error) {
        throw FileSystemError(error);
    }
    throw FileSystemError(std::make_error_code(std::errc::too_many_symbolic_link_levels), path);
}

// The digest cache's key of a resolved target: its path as the system spells it, without a copy
// where that is already a narrow string.
template <typename Path>
decltype(auto) cache_key(const Path& target) {
    // A template, so that only the branch of this system's path type is compiled.
    if constexpr (std::is_same_v<typename Path::value_type, char>) {
        return (target.native());
    } else {
        return target.string();
    }
}

bool is_windows_absolute(std::string_view text) {
    return text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) &&
           text[1] == ':' && text[2] == '/';
}

}  // namespace

fs::path Patcher::_target_path(const std::string& relative_path) {
    return target_path_impl(relative_path, nullptr);
}

fs::path Patcher::target_path_impl(const std::string& relative_path, FolderCache* folders,
                                   TargetStatus* target_status) {
    // One copy of the name per file: a check asks after every file of the release.
    std::string text(trim_view(relative_path));
    std::replace(text.begin(), text.end(), '\\', '/');
    auto refuse = [&]() -> fs::path {
        throw ManifestError("Unsafe manifest path: " + escape_control_characters(relative_path));
    };
    // The system ends a name at NUL, so "x\0.txt" would be written as "x" and slip past the
    // duplicate check; no game file has control characters in its name.
    const bool has_control = std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    // POSIX roots, Windows roots ("/x" after the backslash swap), shares ("//host") and drives.
    // Beyond those, only a name with a colon can be absolute (a Windows root name): the path
    // is parsed only then.
    if (has_control || text.empty() || text.front() == '/' || is_windows_absolute(text) ||
        (text.find(':') != std::string::npos && fs::path(text).is_absolute())) {
        return refuse();
    }
    std::vector<std::string_view> parts;
    parts.reserve(8);
    bool plain = true;  // no empty or "." segment: the folder is the text before the name
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view part(text.data() + start, end - start);
        if (part == "..") return refuse();
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        } else {
            plain = false;
        }
        start = end + 1;
    }
    if (parts.empty()) return refuse();

    // The folder's key as a view of the text where it is one; spelled out otherwise.
    std::string spelled;
    std::string_view folder_key;
    if (plain) {
        folder_key = std::string_view(text).substr(
            0,
            parts.size() > 1 ? static_cast<std::size_t>(parts.back().data() - text.data() - 1) : 0);
    } else {
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            if (i > 0) spelled += '/';
            spelled += parts[i];
        }
        folder_key = spelled;
    }
    // Looked up, not copied: a check asks once per file.
    const ResolvedFolder* folder = nullptr;
    ResolvedFolder fresh;
    if (folders != nullptr) {
        if (const auto cached = folders->find(folder_key); cached != folders->end()) {
            folder = &cached->second;
        }
    }
    if (folder == nullptr) {
        fresh.path = folder_key.empty()
                         ? resolved_install_dir_
                         : resolve_links(resolved_install_dir_ / fs::path(folder_key));
        fresh.inside =
            fresh.path == resolved_install_dir_ || is_inside(resolved_install_dir_, fresh.path);
        folder = folders != nullptr
                     ? &folders->emplace(std::string(folder_key), std::move(fresh)).first->second
                     : &fresh;
    }
    fs::path resolved = folder->path / fs::path(parts.back());
    bool link = false;
    std::error_code error;
    if (const auto st = platform::status_of(resolved, false, error)) {
        if (st->link) {
            resolved = resolve_links(resolved);
            link = true;
        } else if (target_status != nullptr) {
            *target_status = TargetStatus{true, true, *st};
        }
    } else if (target_status != nullptr && platform::is_missing(error)) {
        *target_status = TargetStatus{true, false, {}};
    }
    // A plain name that is no link, in a folder inside, is inside: only links (and a name with
    // a colon, which Windows may read as a drive) are followed and asked.
    if (link || !folder->inside || parts.back().find(':') != std::string_view::npos) {
        if (!is_inside(resolved_install_dir_, resolved)) return refuse();
    }
    return resolved;
}

std::optional<std::string> Patcher::local_sha256(const fs::path& file_path) {
    platform::FileStatus st;
    if (!stat_existing(file_path, st)) return std::nullopt;
    std::string key;
    try {
        key = fs::canonical(file_path).string();
    } catch (const fs::filesystem_error& error) {
        throw FileSystemError(error);
    }
    return hash_existing(file_path, key, signature_of(st));
}

std::optional<std::string> Patcher::hash_existing(const fs::path& file_path, const std::string& key,
                                                  const FileSignature& signature,
                                                  const std::function<void()>& each_block) {
    if (options_.hash_cache) {
        if (auto cached = options_.hash_cache->lookup(key, signature)) return cached;
    }
    std::string digest = sha256_file(file_path, [this, &each_block] {
        _check_cancelled();
        if (each_block) each_block();
    });
    std::error_code error;
    const auto after = platform::status_of(file_path, true, error);
    if (!after || !(signature_of(*after) == signature)) {
        throw std::runtime_error("File changed while checking: " + file_path.string());
    }
    if (options_.hash_cache) options_.hash_cache->store(key, signature, digest);
    return digest;
}

void refuse_case_collisions(const Manifest& manifest, platform::System system) {
    // Windows' and macOS's usual file systems take names that differ only by case for one
    // file: the two would overwrite each other, and every check would find one of them changed.
    if (system == platform::System::linux_or_other) return;
    std::vector<std::string> paths;
    for (const ManifestFile& file : manifest.files) paths.emplace_back(trim_view(file.path));
    const auto collisions = platform::case_collisions(paths);
    if (collisions.empty()) return;
    throw ManifestError("Manifest lists " + escape_control_characters(collisions[0].first) +
                        " and " + escape_control_characters(collisions[0].second) +
                        ", which are one file on this system");
}

UpdatePlan Patcher::plan_update(const Manifest& manifest) {
    refuse_case_collisions(manifest, platform::current_system());
    UpdatePlan plan;
    FolderCache folders;
    // A verification shows how much of the installation it has examined: every file counts
    // with its size, hashed or found missing.
    std::int64_t examined = 0;
    std::int64_t to_examine = 0;
    const bool report = options_.report_hashing && options_.observer;
    if (report) {
        for (const ManifestFile& file : manifest.files) {
            // Sizes out of range are refused below; here they only must not overflow.
            if (file.size > 0 && __builtin_add_overflow(to_examine, file.size, &to_examine)) break;
        }
        tell_hashing(0, to_examine);
    }
    for (const ManifestFile& file : manifest.files) {
        _check_cancelled();
        const std::int64_t size = file.size;
        if (size < 0 || __builtin_add_overflow(plan.bytes_total, size, &plan.bytes_total)) {
            throw ManifestError("Manifest file sizes are out of range");
        }
        // One reference, so that the callback fits inside std::function without an allocation
        // for each of twenty thousand files.
        struct Blocks {
            Patcher& patcher;
            bool report;
            std::int64_t examined, to_examine, size, hashed;
        } blocks{*this, report, examined, to_examine, size, 0};
        plan_file(file, folders, plan, [&blocks] {
            if (!blocks.report || blocks.hashed >= blocks.size) return;
            blocks.patcher.tell_hashing(blocks.examined + blocks.hashed, blocks.to_examine);
            blocks.hashed = std::min<std::int64_t>(blocks.size, blocks.hashed + 1048576);
        });
        if (report && size > 0) {
            examined += size;
            tell_hashing(examined, to_examine);
        }
    }
    plan.files_checked = static_cast<std::int64_t>(manifest.files.size());
    if (!preloading_) {
        for (const ManifestFile& file : plan.files) {
            if (!preloaded(file)) continue;
            ++plan.files_preloaded;
            plan.bytes_preloaded += file.size;
        }
    }
    // A stale answer only stands in for the release it cannot offer when nothing needs
    // fetching: nothing is ever downloaded on the strength of it.
    if (manifest.stale_refusal && !plan.files.empty())
        throw SignatureError(*manifest.stale_refusal);
    return plan;
}

void Patcher::plan_file(const ManifestFile& file, FolderCache& folders, UpdatePlan& plan,
                        const std::function<void()>& each_block) {
    const std::int64_t size = file.size;
    TargetStatus known;
    const fs::path target = target_path_impl(file.path, &folders, &known);
    platform::FileStatus& st = known.st;
    const bool exists = known.known ? known.exists : stat_existing(target, st);
    auto add = [&](std::int64_t& counter) {
        plan.files.push_back(file);
        plan.bytes_to_download += size;
        plan.bytes_with_patches += size;
        ++counter;
    };
    // A patch is used only for an installed file that is exactly what it was made from.
    auto patch_from = [&](const std::optional<std::string>& installed) {
        if (!installed) return;
        for (const FilePatch& patch : file.patches) {
            if (patch.from != *installed || patch.size >= size) continue;
            plan.files.back().patch_to_use = patch;
            plan.bytes_with_patches += patch.size - size;
            return;
        }
    };
    if (!exists) {
        add(plan.missing_files);
    } else if (!st.regular) {
        // A FIFO or device there would block or never end when hashed; it gets replaced.
        add(plan.changed_files);
    } else if (st.size != size) {
        add(plan.size_mismatch_files);
        // Another release of the file: hashed only when a patch could start from it.
        if (!file.patches.empty()) {
            patch_from(hash_existing(target, cache_key(target), signature_of(st)));
        }
    } else {
        // The target is fully resolved already, so it is the cache key as it stands. An
        // unchanged file the cache knows is current without copying its digest.
        const FileSignature signature = signature_of(st);
        if (options_.hash_cache &&
            options_.hash_cache->holds(cache_key(target), signature, file.sha256) == true) {
            ++plan.files_skipped;
            plan.bytes_skipped += size;
            return;
        }
        const auto digest = hash_existing(target, cache_key(target), signature, each_block);
        if (digest != file.sha256) {
            add(plan.changed_files);
            patch_from(digest);
        } else {
            ++plan.files_skipped;
            plan.bytes_skipped += size;
        }
    }
}

void Patcher::tell_hashing(std::int64_t done, std::int64_t total) const {
    UpdateEvent event;
    event.phase = UpdatePhase::hashing;
    event.done = done;
    event.total = total;
    notify(event);
}

std::vector<ManifestFile> Patcher::plan(const Manifest& manifest) {
    return plan_update(manifest).files;
}

std::string format_bytes(double value) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    double amount = value > 0 ? value : 0.0;
    std::size_t unit = 0;
    while (amount >= 1024 && unit + 1 < std::size(kUnits)) {
        amount /= 1024;
        ++unit;
    }
    char buffer[64];
    if (unit == 0) {
        std::snprintf(buffer, sizeof buffer, "%.0f B", std::floor(amount));
    } else {
        std::snprintf(buffer, sizeof buffer, "%.1f %s", amount, kUnits[unit]);
    }
    return buffer;
}

std::string plan_summary_line(const UpdatePlan& plan) {
    return "Update plan: " + std::to_string(plan.files_skipped) + "/" +
           std::to_string(plan.files_checked) + " files already current (" +
           format_bytes(static_cast<double>(plan.bytes_skipped)) + "), " +
           std::to_string(plan.files.size()) + " files to download (" + download_bytes_text(plan) +
           ").";
}

std::string download_bytes_text(const UpdatePlan& plan) {
    std::string text = format_bytes(static_cast<double>(plan.bytes_to_download));
    if (plan.bytes_with_patches < plan.bytes_to_download) {
        text += "; " + format_bytes(static_cast<double>(plan.bytes_with_patches)) + " with patches";
    }
    return text;
}

std::optional<std::string> resume_plan_line(const UpdatePlan& plan) {
    if (plan.bytes_kept <= 0) return std::nullopt;
    return "Resuming: " + format_bytes(static_cast<double>(plan.bytes_kept)) + " of " +
           format_bytes(static_cast<double>(plan.bytes_with_patches)) + " kept.";
}

}  // namespace kestrane
