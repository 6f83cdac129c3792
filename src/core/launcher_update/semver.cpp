/*
 * Parses version strings into digit strings and identifier lists, then puts two of them in order.
 * compare_versions parses both sides, settles major, minor and patch as numbers, and looks at the
 * pre-release lists only when those three tie. is_newer_version sits on top and deals with a
 * running version that cannot be parsed. The functions share no state, and malformed input leaves
 * parse_semver as InvalidVersionError.
 */
#include "launcher_update/semver.h"

#include <algorithm>

#include "base/text_util.h"

namespace kestrane {

namespace {

bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_text(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '.' || c == '-';
    });
}

// "0", or a digit from 1 to 9 followed by digits.
bool is_core_number(std::string_view text) {
    return is_digits(text) && (text.size() == 1 || text.front() != '0');
}

// Stops at one digit, so "000" becomes "0" and not an empty text.
std::string_view without_leading_zeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
}

// Numbers of any length: more digits is larger, then digit by digit.
int compare_numbers(std::string_view left, std::string_view right) {
    // Pre-release numbers may carry leading zeros, since parse_semver checks them only for allowed
    // characters. Unstripped, "007" would beat "10" by its length; stripped to "7", it loses.
    left = without_leading_zeros(left);
    right = without_leading_zeros(right);
    if (left.size() != right.size()) return left.size() > right.size() ? 1 : -1;
    const int order = left.compare(right);
    return order > 0 ? 1 : (order < 0 ? -1 : 0);
}

// Empty parts are kept: "1..3" gives "1", "" and "3", and the core check in parse_semver then
// rejects the empty one.
std::vector<std::string> split_dots(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        parts.emplace_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

}  // namespace

SemanticVersion parse_semver(const std::string& value) {
    auto invalid = [&]() -> SemanticVersion {
        throw InvalidVersionError("Invalid semantic version: " + value);
    };
    std::string_view text = trim_view(value);
    // Build metadata goes first because it may hold dashes itself: in "1.2.3+a-b" the dash would
    // otherwise start a pre-release. It is checked and then dropped, so it has no effect on the
    // order.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        if (!is_identifier_text(text.substr(plus + 1))) return invalid();
        text = text.substr(0, plus);
    }
    SemanticVersion version;
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        const std::string_view prerelease = text.substr(dash + 1);
        if (!is_identifier_text(prerelease)) return invalid();
        version.prerelease = split_dots(prerelease);
        text = text.substr(0, dash);
    }
    const std::vector<std::string> core = split_dots(text);
    if (core.size() != 3 || !std::all_of(core.begin(), core.end(), is_core_number))
        return invalid();
    version.major = core[0];
    version.minor = core[1];
    version.patch = core[2];
    return version;
}

int compare_prerelease_identifier(const std::string& left, const std::string& right) {
    const bool left_numeric = is_digits(left);
    const bool right_numeric = is_digits(right);
    // As numbers "11" outranks "2"; compared as text it would be the other way round.
    if (left_numeric && right_numeric) return compare_numbers(left, right);
    // A number ranks below a word, so "1.0.0-1" is older than "1.0.0-alpha".
    if (left_numeric != right_numeric) return left_numeric ? -1 : 1;
    const int order = left.compare(right);
    return order > 0 ? 1 : (order < 0 ? -1 : 0);
}

int compare_prerelease(const std::vector<std::string>& left,
                       const std::vector<std::string>& right) {
    if (left.empty() && right.empty()) return 0;
    if (left.empty()) return 1;  // a release outranks its own pre-releases
    if (right.empty()) return -1;
    const std::size_t shared = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < shared; ++i) {
        if (const int order = compare_prerelease_identifier(left[i], right[i]); order != 0) {
            return order;
        }
    }
    // All shared identifiers tied, so the longer list wins: "alpha.1" is newer than "alpha".
    if (left.size() == right.size()) return 0;
    return left.size() > right.size() ? 1 : -1;
}

int compare_versions(const std::string& left, const std::string& right) {
    const SemanticVersion a = parse_semver(left);
    const SemanticVersion b = parse_semver(right);
    for (const auto& [x, y] : {std::pair{&a.major, &b.major}, std::pair{&a.minor, &b.minor},
                               std::pair{&a.patch, &b.patch}}) {
        if (const int order = compare_numbers(*x, *y); order != 0) return order;
    }
    return compare_prerelease(a.prerelease, b.prerelease);
}

bool is_newer_version(const std::string& remote_version, const std::string& current_version) {
    try {
        parse_semver(remote_version);
        parse_semver(current_version);
    } catch (const InvalidVersionError&) {
        // Either parse can lead here. If the remote version was the bad one, compare_versions
        // throws again and the error reaches the caller.
        return compare_versions(remote_version, "0.0.0-dev") == 1;
    }
    return compare_versions(remote_version, current_version) == 1;
}

}  // namespace kestrane
