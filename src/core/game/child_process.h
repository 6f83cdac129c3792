#pragma once

// Starting programs without a shell: the platform layer's process operations, under the names
// the rest of the launcher uses.

#include "platform/process.h"

namespace kestrane {

using platform::ChildProcess;
using platform::current_environment;
using platform::ProcessSpec;
using platform::start_child_process;
using platform::start_independent_process;

}  // namespace kestrane
