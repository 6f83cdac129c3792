#pragma once

// What a check or an update tells whoever watches it: one event for each step, each with its
// phase, so that a watcher decides by the phase and never by a line's wording. The lines the
// diagnostics log keeps travel with the events that have one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "patcher/manifest.h"

namespace kestrane {

struct UpdatePlan;

enum class UpdatePhase {
    checking,      // the job begins: the channel's manifests are fetched
    status,        // a line about the run: a stale answer, a resumed or refetched file
    signature,     // which key signed the release, and until when
    plan,          // what the run will fetch, before any transfer; its line is the summary
    file_started,  // a file's transfer begins, from peers, as a patch or over HTTPS
    progress,      // a file's bytes so far and, within an update run, the whole update's
    hashing,       // planning's hashing of the installed files: bytes examined of all
    verified,      // a file's received bytes matched their digest
    patched,       // a file was built from its older release and a patch, and matched
    fell_back,     // peers or a patch gave way: the file comes another way
    finished,      // a file is in place
};

// The whole update's progress at one file's report.
struct OverallProgress {
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::int64_t file_number = 0;  // files that have reached their size
    std::int64_t file_count = 0;
    // Bytes that came over the network by then (no resumed prefix, no patch being applied):
    // what a speed is measured on.
    std::int64_t arrived = 0;
};

struct UpdateEvent {
    UpdatePhase phase = UpdatePhase::status;
    std::string path;  // the file, for a file's steps
    std::string text;  // the line for the diagnostics log; empty for progress and hashing
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::optional<OverallProgress> overall;    // progress within an update run
    std::shared_ptr<const Manifest> manifest;  // plan
    std::shared_ptr<const UpdatePlan> plan;    // plan
};

// Called from the job's thread and from its transfer threads, one event at a time.
using UpdateObserver = std::function<void(const UpdateEvent&)>;

// An observer that hands on the line of every step that has one: what a log keeps.
inline UpdateObserver log_lines(std::function<void(const std::string& line)> sink) {
    return [sink = std::move(sink)](const UpdateEvent& event) {
        if (!event.text.empty()) sink(event.text);
    };
}

}  // namespace kestrane
