// Polls `pred` every 100 ms until it holds or `limit` has passed; its last answer.
#pragma once

#include <chrono>
#include <thread>

namespace rmm_testing {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pred();
}

}  // namespace rmm_testing
