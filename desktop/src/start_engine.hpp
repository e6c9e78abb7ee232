// start_engine: the shell's start of the engine. Reads the engine configuration, probes the port,
// starts the engine and the thread "engine-server" that serves it. Without the port the program
// runs with no engine for its whole life and says why in the problem text.
//
// Threads: `start_engine` on the UI thread during set-up, after the main-thread runner is in
// place. `serve_engine` runs on the server thread until the server gives up.
#pragma once

#include <memory>

#include "app_state.hpp"
#include "engine/engine.hpp"

namespace orvalune_app {

// Never fails: a taken port is carried in the problem text. Ends the program when the server
// thread cannot be created ("the engine's server thread").
std::shared_ptr<AppState> start_engine();

// Serves the engine on a multi-thread runtime until `Engine::serve` returns its error, which goes
// to standard error and into the problem text, since no page can connect from then on.
void serve_engine(native_engine::engine::Engine engine, std::shared_ptr<AppState> state);

}  // namespace orvalune_app
