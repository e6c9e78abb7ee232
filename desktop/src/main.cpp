// orvalune-app: the program entry. Until the desktop shell exists, it reads the engine's
// configuration and reports it.
#include "engine.hpp"
#include "log.hpp"
#include "text.hpp"

int main() {
  using namespace native_engine;
  const auto config = engine::EngineConfig::from_env();
  log::info("app", text::fill("port {} · {} frames · {} origin patterns", config.port, config.frames,
                              config.origins.size()));
  return 0;
}
