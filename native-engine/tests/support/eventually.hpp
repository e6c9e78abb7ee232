// Waiting in tests for what other threads do, without a timed assertion.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Polls until the condition holds or a generous deadline passes; the caller asserts the result.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
