/*
 * Starts a helper program as a child process and waits for its exit code by polling, with a time
 * limit.
 */
#include "support/helper_process.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace kestrane::testing {

std::unique_ptr<platform::ChildProcess> spawn_helper(const std::string& program,
                                                     const std::vector<std::string>& args) {
    platform::ProcessSpec command;
    command.program = program;
    command.args = args;
    command.environment = platform::current_environment();
    return platform::start_child_process(command);
}

int wait_for_helper(platform::ChildProcess& helper) {
    // The steady clock keeps the two-minute limit unaffected by system time changes. Running out
    // of time throws but does not end the helper, which remains the caller's to deal with.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (const std::optional<int> code = helper.poll()) return *code;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("the helper program did not end");
}

}  // namespace kestrane::testing
