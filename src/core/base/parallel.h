#pragma once

// Work shared by a few threads, each taking the next piece until none is left.

#include <exception>
#include <functional>
#include <future>
#include <vector>

namespace kestrane {

// Runs `work` on `count` threads at once and waits for all. At the first failure `stop` runs
// (so that the others leave off at their next piece); that failure is thrown once all ended.
inline void run_on_threads(int count, const std::function<void()>& work,
                           const std::function<void()>& stop) {
    std::vector<std::future<void>> workers;
    for (int i = 0; i < count; ++i) workers.push_back(std::async(std::launch::async, work));
    std::exception_ptr failure;
    for (auto& worker : workers) {
        try {
            worker.get();
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
                stop();
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrane
