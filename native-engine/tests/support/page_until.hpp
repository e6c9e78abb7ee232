// Page reads for tests whose message comes only after the test has done something, and maybe done
// it again (JACK connects ports at its own pace): `read_until` reads until a message satisfies a
// test, doing `between` every 200 ms; `number_after` and `stats_value` read a number from a message.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdlib>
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

// The number a message gives `key` (its first such key), NaN when it has none.
inline double number_after(const std::string& message, const std::string& key) {
  const auto at = message.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nan("");
  return std::strtod(message.c_str() + at + key.size() + 3, nullptr);
}

// `key` of the page's next `stats`, NaN when none comes.
inline double stats_value(Page& page, const std::string& key) {
  auto stats = page.read_type("stats");
  return stats ? number_after(*stats, key) : std::nan("");
}

}  // namespace test_support
