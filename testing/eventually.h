// Eventually: polls a condition in real time until it holds or a generous limit passes.
//
//   ASSERT_TRUE(testing::Eventually([&] { return output.published() == 3; }));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace fernwick::testing {

// Asks `done` every millisecond until it holds or `limit` passes; returns whether it held.
inline bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace fernwick::testing
