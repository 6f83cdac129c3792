#pragma once

// Why a job failed, in the player's words. The window keeps its fixed failure texts and adds
// one plain line with the cause; the failure's own message, which may name URLs and paths,
// stays in the diagnostics log. Classified from the failure's type, never from its text.

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrane {

enum class FailureKind {
    cancelled,          // the player or the window stopped the job: nothing to explain
    unreachable,        // no connection to the server
    timed_out,          // the server stopped answering
    broken_off,         // the connection ended mid-answer
    untrusted,          // the server's certificate (or a redirect) was refused
    no_release,         // the job's first document is not there (HTTP 404)
    missing_file,       // another file of the release is not there (HTTP 404)
    server_error,       // any other HTTP error status
    bad_release,        // a manifest this launcher cannot read or will not install
    verification,       // a fetched file did not match its digest
    disk_full,          // no space (or quota) left where files are written
    not_writable,       // the folder refuses writing
    folder_busy,        // another update run holds the folder
    untrusted_release,  // a signed release refused; `detail` says why, for the player
    not_enough_space,   // refused before downloading; `detail` has the folder and the figures
    other,
};

struct FailureCause {
    FailureKind kind = FailureKind::other;
    std::string host;    // the server's "host[:port]", when a server is involved
    long status = 0;     // the HTTP status for server_error
    std::string detail;  // the refusal of a signed release, or the room an update needs
};

// Sorts a failure out. `first_url` is the job's first request (the channel's root manifest or
// the launcher manifest): a 404 there means nothing has been published yet.
FailureCause classify_failure(const std::exception& error, std::string_view first_url);
// The same for the failure being handled (inside a catch block).
FailureCause classify_current_failure(std::string_view first_url);

// What a job worked on, for the wording.
struct FailureSubject {
    bool launcher = false;         // a launcher job rather than a game job
    std::string channel_label;     // "Dev", "Prod" (game jobs)
    std::filesystem::path folder;  // the install folder (game jobs)
};

// One sentence for the player; empty for a cancelled job. Names no URL path, query, token or
// e-mail address: a server is named by its host alone.
std::string failure_cause_text(const FailureCause& cause, const FailureSubject& subject);

// Why a folder the player chose cannot hold the game, as one or two sentences ending with
// what to do ("You cannot write to {folder}. Choose another folder."); for failures that are
// not about the file system, the failure's own message.
std::string folder_error_text(const std::exception& error, const std::filesystem::path& folder);

}  // namespace kestrane
