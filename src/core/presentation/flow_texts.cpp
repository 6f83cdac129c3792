#include "presentation/flow_texts.h"

#include <algorithm>

#include "base/text_util.h"
#include "game/game_launch.h"
#include "patcher/patcher.h"

namespace kestrane {

namespace {
constexpr const char* kDash = " \u2014 ";
}

int progress_percent(std::int64_t done, std::int64_t total) {
    if (total <= 0) return 0;
    // Computed in floating point: done x 100 would overflow for the largest sizes.
    const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(total);
    return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

std::string display_file_name(const std::string& path) {
    std::string name = path;
    std::replace(name.begin(), name.end(), '\\', '/');
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

BarView file_bar_view(const std::string& path, std::int64_t done, std::int64_t total) {
    const std::string name = display_file_name(path);
    if (total <= 0) return {true, 0, name};
    const int percent = progress_percent(done, total);
    return {false, percent,
            name + kDash + (done < total ? std::to_string(percent) + "%" : "verifying")};
}

BarView overall_bar_view(std::int64_t overall_done, std::int64_t overall_total,
                         std::int64_t file_number, std::int64_t file_count) {
    const std::string files = "All files: " + std::to_string(file_number) + "/" +
                              std::to_string(file_count) + " downloaded";
    if (overall_total <= 0) return {true, 0, files};
    const int percent = progress_percent(overall_done, overall_total);
    return {false, percent,
            files + kDash + format_bytes(static_cast<double>(overall_done)) + " / " +
                format_bytes(static_cast<double>(overall_total)) + kDash + std::to_string(percent) +
                "%"};
}

BarView verification_bar_view(std::int64_t done, std::int64_t total) {
    const std::string title = "Verifying game files";
    if (total <= 0) return {true, 0, title};
    const int percent = progress_percent(done, total);
    return {false, percent,
            title + kDash + format_bytes(static_cast<double>(done)) + " / " +
                format_bytes(static_cast<double>(total)) + kDash + std::to_string(percent) + " %"};
}

std::string verification_result_text(const UpdateResult& result) {
    const std::string checked = "Verified " + count_text(result.files_checked, "game file") + ": ";
    if (result.files_downloaded == 0) return checked + "all match.";
    return checked + count_text(result.files_downloaded, "file") + " repaired (" +
           format_bytes(static_cast<double>(result.bytes_to_download)) + ").";
}

std::string release_label(const Manifest& manifest) {
    if (manifest.release_version && !manifest.release_version->empty()) {
        return *manifest.release_version;
    }
    if (manifest.git_hash && !manifest.git_hash->empty()) return *manifest.git_hash;
    return manifest.version;
}

std::string release_offer_text(const std::string& offered,
                               const std::optional<std::string>& installed) {
    if (!installed || installed->empty()) return "Update " + offered + " available.";
    // The folder holds this very release, but some of its files changed since.
    if (*installed == offered) return "Release " + offered + " has files to repair.";
    return "Update " + offered + " available (installed: " + *installed + ").";
}

std::string plan_summary_text(const UpdatePlan& plan) {
    return "Update plan: " + std::to_string(plan.files_skipped) + "/" +
           std::to_string(plan.files_checked) + " files already current (" +
           format_bytes(static_cast<double>(plan.bytes_skipped)) + "), " +
           count_text(static_cast<std::int64_t>(plan.files.size()), "file") + " to download (" +
           download_bytes_text(plan) + ").";
}

std::vector<std::string> patch_plan_lines(const UpdatePlan& plan) {
    // A release may patch hundreds of files; the log names the first few and counts the rest.
    constexpr std::size_t kNamed = 5;
    std::vector<std::string> lines;
    std::int64_t unnamed = 0;
    for (const ManifestFile& file : plan.files) {
        if (!file.patch_to_use) continue;
        if (lines.size() == kNamed) {
            ++unnamed;
            continue;
        }
        const std::int64_t patch = file.patch_to_use->size;
        lines.push_back(
            "Patch for " + file.path + ": " + format_bytes(static_cast<double>(patch)) +
            " instead of " + format_bytes(static_cast<double>(file.size)) + " (saves " +
            format_bytes(static_cast<double>(std::max<std::int64_t>(file.size - patch, 0))) + ").");
    }
    if (unnamed > 0) lines.push_back("… and patches for " + count_text(unnamed, "more file") + ".");
    return lines;
}

std::optional<std::string> patched_files_text(const UpdateResult& result) {
    if (result.patched_files <= 0) return std::nullopt;
    // Follows "Downloaded 3 files (6.0 MB)... [OK]", which counts patched files at their whole
    // size: this line says which part of that count came as patches, and how small they were.
    const std::string patches = format_bytes(static_cast<double>(result.patch_bytes));
    return "Of these, " + count_text(result.patched_files, "file") + " (" +
           format_bytes(static_cast<double>(result.patched_file_bytes)) + ") came as " +
           (result.patched_files == 1 ? "a " + patches + " patch." : patches + " of patches.");
}

std::optional<std::string> resumed_files_text(const UpdateResult& result) {
    if (result.resumed_files <= 0) return std::nullopt;
    const std::int64_t fetched =
        std::max<std::int64_t>(result.resumed_total_bytes - result.resumed_kept_bytes, 0);
    return "Of these, " + count_text(result.resumed_files, "file") +
           " went on from where an earlier run stopped (" +
           format_bytes(static_cast<double>(fetched)) + " downloaded, " +
           format_bytes(static_cast<double>(result.resumed_kept_bytes)) + " kept).";
}

std::string game_closed_text(int exit_code) {
    if (exit_code == kUnknownExitCode) return "Game closed.";
    if (exit_code < 0) return "Game closed. Ended by signal " + std::to_string(-exit_code) + ".";
    return "Game closed. Exit code " + std::to_string(exit_code) + ".";
}

std::string notice_timestamp(std::time_t moment) {
    return format_local_time(moment, "%Y-%m-%d %H:%M:%S %Z");
}

}  // namespace kestrane
