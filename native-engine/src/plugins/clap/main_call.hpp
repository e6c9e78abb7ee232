// main_call: the one way this host reaches the desktop program's main thread. Creation, teardown,
// parameter lists and state calls go through `on_main`; it answers the call's result, or none when
// the main thread dropped the job unrun (the program is quitting).
//
// Today no main-thread runner is connected to the CLAP host, so every call runs at once on the
// calling thread, as the dispatch itself does while no runner is installed. When the dispatch is
// joined, these two forward to `plugins::on_main` and `plugins::has_main_runner`.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace native_engine::plugins::clap {

// Whether a main-thread runner is installed; false until the dispatch is joined.
inline bool runner_installed() noexcept { return false; }

// Runs f on the main thread and waits for it; for a void f the answer is true when it ran.
template <class F>
auto on_main(F&& f) {
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result>) {
    f();
    return std::optional<bool>(true);
  } else {
    return std::optional<Result>(f());
  }
}

}  // namespace native_engine::plugins::clap
