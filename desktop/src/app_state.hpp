// app_state: what the desktop shell knows of the engine, shared by the UI thread, the tray's
// threads and the status window's commands. Made once by `start_engine` and kept for the life of
// the process.
//
// Threads: any. The problem text and the last levels each have their own lock, held only while a
// value is copied in or out; the engine handle never changes after start-up.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "audio/meter.hpp"
#include "base/guarded.hpp"

namespace native_engine::server {
class Shared;
}

namespace orvalune_app {

struct AppState {
  // Why the engine does not serve: set when it did not start, or when its server stopped; shown as
  // the tray's engine line and in the status window.
  native_engine::Guarded<std::optional<std::string>> problem;
  // Present exactly when the engine started.
  std::shared_ptr<native_engine::server::Shared> engine;
  // Written by the tray animation thread, read by the `levels` command.
  native_engine::Guarded<native_engine::meter::Levels> last_levels;
};

// The program's one state, placed by set-up for the tray and the status window's commands to
// look up; null before set-up placed it.
void manage_state(std::shared_ptr<AppState> state);
std::shared_ptr<AppState> managed_state();

// The problem text, or none (also when its lock is broken).
std::optional<std::string> problem_of(AppState& state);

}  // namespace orvalune_app
