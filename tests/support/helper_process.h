#pragma once

// Helper programs that play the launcher in tests which must kill it or outlive it.

#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace kestrane::testing {

// Starts `program` with the arguments and this process's environment; throws when it cannot.
std::unique_ptr<platform::ChildProcess> spawn_helper(const std::string& program,
                                                     const std::vector<std::string>& args);
// Waits for it to end and returns its exit code (platform::kKilledExitCode when killed).
int wait_for_helper(platform::ChildProcess& helper);

}  // namespace kestrane::testing
