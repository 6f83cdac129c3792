#pragma once

// The texts of the window's progress bars and update notices, as plain functions.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <optional>

#include "base/text_util.h"
#include "patcher/manifest.h"
#include "patcher/patcher.h"

namespace kestrane {

// done x 100 / total, truncated and clamped to 0..100; 0 when total is not positive.
int progress_percent(std::int64_t done, std::int64_t total);

// The part after the last slash, backslashes counting as slashes.
std::string display_file_name(const std::string& path);

// What one progress bar shows; `busy` means Qt's busy indicator (range 0..0).
struct BarView {
    bool busy = false;
    int value = 0;
    std::string text;
};

// A file being fetched: "{name} — {percent}%", then "{name} — verifying" once all bytes are in.
BarView file_bar_view(const std::string& path, std::int64_t done, std::int64_t total);
// The whole update: "All files: {n}/{count} downloaded — {done} / {total} — {percent}%".
BarView overall_bar_view(std::int64_t overall_done, std::int64_t overall_total,
                         std::int64_t file_number, std::int64_t file_count);

// Hashing the installation again: "Verifying game files — {done} / {total} — {percent} %".
BarView verification_bar_view(std::int64_t done, std::int64_t total);
// The update log's line after a verification: "Verified 3 game files: all match." or
// "Verified 3 game files: 1 file repaired (2.0 MB)."
std::string verification_result_text(const UpdateResult& result);

// The release's name for notices: its release version, else its git hash, else its version.
std::string release_label(const Manifest& manifest);

// "Update 1.1.0 available (installed: 1.0.0).", or "Update 1.1.0 available." when the
// installed release is not known, or "Release 1.1.0 has files to repair." when it is the same.
std::string release_offer_text(const std::string& offered,
                               const std::optional<std::string>& installed);

// "Update plan: {skipped}/{checked} files already current ({bytes}), {n} files to download
// ({bytes})." with "1 file" for one.
std::string plan_summary_text(const UpdatePlan& plan);
// One line per file that a patch will update, with what it saves: the plan's per-file view.
std::vector<std::string> patch_plan_lines(const UpdatePlan& plan);
// After an update that used patches, below the line that counts the files downloaded: "Of these,
// 1 file (6.0 MB) came as a 128.6 KB patch." Nothing when none was used.
std::optional<std::string> patched_files_text(const UpdateResult& result);
// After an update that went on from earlier runs' bytes: "Of these, 1 file went on from where an
// earlier run stopped (105.5 MB downloaded, 94.5 MB kept)." Nothing when none did.
std::optional<std::string> resumed_files_text(const UpdateResult& result);

// The update log's line when the game this launcher started has ended, with how it ended.
std::string game_closed_text(int exit_code);

// "%Y-%m-%d %H:%M:%S %Z" in local time.
std::string notice_timestamp(std::time_t moment);

}  // namespace kestrane
