#pragma once

// Handlers for Qt connections: an exception that left a slot would end the process, so a
// guarded handler logs it under its name instead.

#include <exception>
#include <functional>
#include <utility>

#include "base/diagnostics.h"

namespace kestrane {

template <typename Action>
void run_guarded(const char* name, Action&& action) {
    try {
        std::forward<Action>(action)();
    } catch (const std::exception& error) {
        LOGGER.error("%s failed: %s", name, error.what());
    } catch (...) {
        LOGGER.error("%s failed", name);
    }
}

// A member handler of `owner`, with the signal's arguments.
template <typename Owner, typename R, typename... Args>
auto guarded(Owner* owner, const char* name, R (Owner::*handler)(Args...)) {
    return [owner, name, handler](Args... args) {
        run_guarded(name, [&] { (owner->*handler)(args...); });
    };
}

// A callable without arguments.
inline std::function<void()> guarded(const char* name, std::function<void()> action) {
    return [name, action = std::move(action)] { run_guarded(name, action); };
}

}  // namespace kestrane
