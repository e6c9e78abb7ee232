// Page reads for tests whose message comes only after the test has done something, and maybe done
// it again (JACK connects ports at its own pace): `read_until` reads until a message satisfies a
// test, doing `between` every 200 ms.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "served_engine.hpp"

namespace test_support {

// The first message that satisfies `wanted`, doing `between` at once and then every 200 ms; none
// when nothing did within the deadline or the connection ended. The engine's stats arrive ten
// times a second, so reads return in time.
template <class Wanted, class Between>
std::optional<std::string> read_until(Page& page, Wanted&& wanted, Between&& between,
                                      std::chrono::seconds deadline = std::chrono::seconds(20)) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + deadline;
  auto next = Clock::now();
  while (Clock::now() < end) {
    if (Clock::now() >= next) {
      between();
      next = Clock::now() + std::chrono::milliseconds(200);
    }
    auto text = page.read();
    if (!text) return std::nullopt;
    if (wanted(*text)) return text;
  }
  return std::nullopt;
}

// The first `hello` that holds `part`.
inline std::optional<std::string> read_hello_with(Page& page, const std::string& part) {
  return read_until(
      page, [&](const std::string& text) { return text.starts_with(R"({"type":"hello")") && text.contains(part); },
      [] {});
}

}  // namespace test_support
