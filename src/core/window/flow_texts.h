#pragma once

// The texts of the window's progress bars and update notices, as plain functions.

#include <cstdint>
#include <ctime>
#include <string>

#include "patcher/manifest.h"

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

// The release's name for notices: its release version, else its git hash, else its version.
std::string release_label(const Manifest& manifest);

// "%Y-%m-%d %H:%M:%S %Z" in local time.
std::string notice_timestamp(std::time_t moment);

}  // namespace kestrane
