#pragma once

// Semantic Versioning 2.0.0 precedence, for any length of numbers (compared as digit strings,
// never through fixed-size integers or floating point).

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrane {

class InvalidVersionError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

struct SemanticVersion {
    std::string major, minor, patch;      // decimal digits without leading zeros
    std::vector<std::string> prerelease;  // empty without a pre-release
};

// Throws InvalidVersionError("Invalid semantic version: {value}").
SemanticVersion parse_semver(const std::string& value);
// 1: left is newer; 0: same precedence; -1: left is older.
int compare_versions(const std::string& left, const std::string& right);
int compare_prerelease(const std::vector<std::string>& left, const std::vector<std::string>& right);
int compare_prerelease_identifier(const std::string& left, const std::string& right);
// A running version that does not parse counts as "0.0.0-dev"; a remote one that does not
// parse fails.
bool is_newer_version(const std::string& remote_version, const std::string& current_version);

}  // namespace kestrane
