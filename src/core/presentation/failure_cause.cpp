/*
 * Sorts a caught exception into a FailureKind with the host, status or detail its sentence needs,
 * and turns that result into text for the player. Classification goes by dynamic type: one
 * exception is matched against the known types, and if none fits, the exception nested inside it
 * is tried in turn. Wording is a separate step that reads only the resulting cause and the job's
 * subject. Folder choice has its own path, which goes from exception to sentence without a
 * FailureCause.
 */
#include "presentation/failure_cause.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/sha256.h"
#include "launcher_update/launcher_manifest.h"
#include "launcher_update/launcher_update_checker.h"
#include "net/http_client.h"
#include "net/url_util.h"
#include "patcher/callbacks.h"
#include "patcher/manifest.h"
#include "signing/signed_documents.h"

namespace kestrane {

namespace {

// Gives an empty string when the URL does not parse or has no host. A host that contains a colon,
// as an IPv6 address does, is bracketed so that the port stays distinguishable: host ::1 with port
// 8080 becomes [::1]:8080.
std::string host_of(std::string_view url) {
    const std::optional<UrlParts> parts = parse_url(std::string(url));
    if (!parts || parts->host.empty()) return {};
    std::string host =
        parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
    if (parts->port) host += ":" + std::to_string(*parts->port);
    return host;
}

// An empty first address never matches, so an HTTP error that carries no URL is not taken for the
// job's first request, even if that is empty too.
bool same_address(std::string_view a, std::string_view b) {
    return !a.empty() && url_without_query(a) == url_without_query(b);
}

// The numbers of other error categories have their own meanings, so only generic and system codes
// are interpreted. An empty result means the code says nothing the player's text distinguishes,
// and the caller falls back to FailureKind::other.
std::optional<FailureKind> kind_of_system_error(const std::error_code& code) {
    if (code.category() != std::generic_category() && code.category() != std::system_category()) {
        return std::nullopt;
    }
    switch (platform::kind_of(code)) {
        case platform::ErrorKind::disk_full:
            return FailureKind::disk_full;
        case platform::ErrorKind::not_writable:
            return FailureKind::not_writable;
        default:
            return std::nullopt;
    }
}

// Looks at this exception alone, not at anything nested in it. The tests run in order and the
// first match wins, with the broad std::system_error test last so that it cannot claim a failure
// that a more specific type describes better.
FailureCause classify_one(const std::exception& error, std::string_view first_url) {
    if (dynamic_cast<const P2PCancelled*>(&error) != nullptr ||
        dynamic_cast<const LauncherUpdateCancelled*>(&error) != nullptr) {
        return {FailureKind::cancelled, {}, 0, {}};
    }
    if (const auto* http = dynamic_cast<const HttpError*>(&error)) {
        const std::string host = host_of(http->url().empty() ? first_url : http->url());
        switch (http->reason()) {
            case HttpError::Reason::answered:
                // The same status means different things by address: a 404 or 410 for the first
                // URL gives no_release, for another URL missing_file. Any other status, such as
                // 503, becomes server_error.
                if (http->status() == 404 || http->status() == 410) {
                    return {same_address(http->url(), first_url) ? FailureKind::no_release
                                                                 : FailureKind::missing_file,
                            host,
                            http->status(),
                            {}};
                }
                return {FailureKind::server_error, host, http->status(), {}};
            case HttpError::Reason::unreachable:
                return {FailureKind::unreachable, host, 0, {}};
            case HttpError::Reason::timed_out:
                return {FailureKind::timed_out, host, 0, {}};
            case HttpError::Reason::broken_off:
                return {FailureKind::broken_off, host, 0, {}};
            case HttpError::Reason::untrusted:
                return {FailureKind::untrusted, host, 0, {}};
            case HttpError::Reason::other:
                return {FailureKind::unreachable, host, 0, {}};
        }
    }
    if (dynamic_cast<const ManifestError*>(&error) != nullptr ||
        dynamic_cast<const LauncherManifestError*>(&error) != nullptr ||
        dynamic_cast<const JsonTooDeepError*>(&error) != nullptr ||
        dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr) {
        return {FailureKind::bad_release, host_of(first_url), 0, {}};
    }
    if (dynamic_cast<const VerificationError*>(&error) != nullptr) {
        return {FailureKind::verification, {}, 0, {}};
    }
    if (dynamic_cast<const SignatureError*>(&error) != nullptr) {
        // The exception's message is passed on as the detail and ends up in front of the player,
        // so whoever throws this type is writing player-facing text.
        return {FailureKind::untrusted_release, host_of(first_url), 0, error.what()};
    }
    if (dynamic_cast<const NotEnoughSpace*>(&error) != nullptr) {
        return {FailureKind::not_enough_space, {}, 0, error.what()};
    }
    if (dynamic_cast<const InstallFolderBusy*>(&error) != nullptr) {
        return {FailureKind::folder_busy, {}, 0, {}};
    }
    std::optional<FailureKind> system;
    if (const auto* file = dynamic_cast<const FileSystemError*>(&error)) {
        // std::filesystem::filesystem_error derives from std::system_error, so errors thrown by
        // the standard file functions are handled by the second branch.
        system = kind_of_system_error(file->code());
    } else if (const auto* other = dynamic_cast<const std::system_error*>(&error)) {
        system = kind_of_system_error(other->code());
    }
    if (system) return {*system, {}, 0, {}};
    return {FailureKind::other, {}, 0, {}};
}

}  // namespace

// An outer exception that is recognised keeps its own kind, and its nested cause is not examined.
// For example, a plain std::runtime_error wrapping a timed-out HttpError yields timed_out with
// that server's host. The recursion follows wrappers to any depth.
FailureCause classify_failure(const std::exception& error, std::string_view first_url) {
    FailureCause cause = classify_one(error, first_url);
    // A wrapper (a peer attempt that gave up, say) may carry the real cause inside it.
    if (cause.kind == FailureKind::other) {
        try {
            // Returns normally when nothing is nested, leaving the cause as other. A nested object
            // that is not a std::exception ends in the empty handler below, with the same result.
            std::rethrow_if_nested(error);
        } catch (const std::exception& inner) {
            return classify_failure(inner, first_url);
        } catch (...) {
        }
    }
    return cause;
}

// Must be called while an exception is being handled: a bare throw with none active ends the
// process through std::terminate. Something thrown that is not a std::exception yields the default
// cause, whose kind is other.
FailureCause classify_current_failure(std::string_view first_url) {
    try {
        throw;
    } catch (const std::exception& error) {
        return classify_failure(error, first_url);
    } catch (...) {
        return {};
    }
}

std::string failure_cause_text(const FailureCause& cause, const FailureSubject& subject) {
    const std::string server = "The update server " + cause.host;
    const std::string folder = subject.folder.string();
    switch (cause.kind) {
        case FailureKind::cancelled:
            return {};
        case FailureKind::unreachable:
            return server + " cannot be reached.";
        case FailureKind::timed_out:
            return server + " stopped answering.";
        case FailureKind::broken_off:
            return "The connection to the update server " + cause.host + " broke off.";
        case FailureKind::untrusted:
            return server + " could not prove that it is genuine (its certificate was refused).";
        case FailureKind::no_release:
            return subject.launcher
                       ? "No launcher release is published on " + cause.host + " yet."
                       : "The " + subject.channel_label + " channel has no release yet.";
        case FailureKind::missing_file:
            return server + " is missing a file of this release.";
        case FailureKind::server_error:
            return server + " answered with an error (HTTP " + std::to_string(cause.status) + ").";
        case FailureKind::bad_release:
            return server + " published a release this launcher cannot use.";
        case FailureKind::verification:
            return subject.launcher
                       ? "The downloaded launcher did not match its release: it will be fetched "
                         "again."
                       : "A downloaded file did not match its release: it will be fetched again.";
        case FailureKind::disk_full:
            return subject.launcher ? "The disk holding the temporary folder is full."
                                    : "The disk holding " + folder + " is full.";
        case FailureKind::not_writable:
            return subject.launcher ? "The launcher cannot write its download folder."
                                    : "You cannot write to " + folder + ".";
        case FailureKind::folder_busy:
            return "Another launcher is updating the game in " + folder + ".";
        // The full stop is added here, so the detail has to arrive without one; the
        // not_enough_space detail below is returned exactly as it came.
        case FailureKind::untrusted_release:
            // Written for the player: it names the host and the reason.
            return cause.detail + ".";
        case FailureKind::not_enough_space:
            // Already a sentence with the folder and both figures.
            return cause.detail;
        case FailureKind::other:
            break;
    }
    return "The launcher log has the details.";
}

// Works from the exception's own error code and, unlike classify_failure, does not look at nested
// exceptions. It tells apart kinds that the job texts do not, such as a path that is a file. For a
// full disk under /mnt/games it gives "The disk holding /mnt/games is full. Choose another
// folder."
std::string folder_error_text(const std::exception& error, const std::filesystem::path& folder) {
    std::error_code code;
    if (const auto* file = dynamic_cast<const FileSystemError*>(&error)) {
        code = file->code();
    } else if (const auto* other = dynamic_cast<const std::system_error*>(&error)) {
        code = other->code();
    } else {
        // Without an error code there is nothing to sort by, so the message is returned unchanged
        // and the advice to choose another folder is not appended.
        return error.what();
    }
    const std::string name = folder.string();
    const std::string choose = " Choose another folder.";
    switch (platform::kind_of(code)) {
        case platform::ErrorKind::disk_full:
            return "The disk holding " + name + " is full." + choose;
        case platform::ErrorKind::not_a_folder:
            return name + " is a file, not a folder." + choose;
        case platform::ErrorKind::unusable_name:
            return name + " cannot be used as a folder." + choose;
        default:
            // Refused, read-only, or a special file system (/proc) where nothing can be
            // created: the player cannot write there, whatever the system calls it.
            return "You cannot write to " + name + "." + choose;
    }
}

}  // namespace kestrane
