#pragma once

// Helper programs that play the launcher in tests which must kill it or outlive it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrane::testing {

// Starts `program` with the arguments and this process's environment; throws when it cannot.
pid_t spawn_helper(const std::string& program, const std::vector<std::string>& args);
// Waits for it to end and returns its wait status.
int wait_for_helper(pid_t pid);

}  // namespace kestrane::testing
