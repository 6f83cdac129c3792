/*
 * Keeps secrets in a map keyed by service and user, and notes each read, write and remove in a
 * list before doing anything else. Tests prepare the map through one back door, run the code under
 * test against the store interface, then look at the map and the list. Setting one optional
 * message turns the interface calls into failures.
 */
#pragma once

// An in-memory credential store that records every call, for the pure sign-in logic.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/credential_store.h"

namespace kestrane::testing {

class MemoryCredentialStore : public CredentialStore {
  public:
    std::optional<std::string> read(const std::string& service, const std::string& user) override {
        // Noted before the failure check, so a call that throws still appears in the list.
        calls.push_back("read " + user);
        if (fail_with) throw CredentialStoreError(*fail_with);
        const auto it = entries.find({service, user});
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    void write(const std::string& service, const std::string& user,
               const std::string& secret) override {
        calls.push_back("write " + user);
        if (fail_with) throw CredentialStoreError(*fail_with);
        entries[{service, user}] = secret;
    }
    void remove(const std::string& service, const std::string& user) override {
        calls.push_back("remove " + user);
        if (fail_with) throw CredentialStoreError(*fail_with);
        // Removing an absent entry throws, whereas reading one returns nullopt.
        if (entries.erase({service, user}) == 0) throw CredentialNotFound("Entry not found");
    }

    // Skips both the call list and fail_with, so checking a result doesn't disturb it.
    std::optional<std::string> secret(const std::string& user) const {
        const auto it = entries.find({"KestraneLauncher", user});
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    void put(const std::string& user, const std::string& secret) {
        entries[{"KestraneLauncher", user}] = secret;
    }

    std::map<std::pair<std::string, std::string>, std::string> entries;
    std::vector<std::string> calls;
    std::optional<std::string> fail_with;
};

}  // namespace kestrane::testing
