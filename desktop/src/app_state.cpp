#include "app_state.hpp"

#include <atomic>

namespace orvalune_app {
namespace {

// Written once during set-up on the UI thread, read from any thread afterwards.
std::atomic<std::shared_ptr<AppState>>& slot() {
  static std::atomic<std::shared_ptr<AppState>> state;
  return state;
}

}  // namespace

void manage_state(std::shared_ptr<AppState> state) { slot().store(std::move(state)); }
std::shared_ptr<AppState> managed_state() { return slot().load(); }

std::optional<std::string> problem_of(AppState& state) {
  auto problem = state.problem.lock();
  if (!problem) return std::nullopt;
  return **problem;
}

}  // namespace orvalune_app
