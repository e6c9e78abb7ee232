// engine: the engine's configuration and its start. `EngineConfig::from_env` reads the port, the
// first buffer size and the allowed origin patterns (config/origins.hpp) once per start.
//
// `Engine::start` builds everything the engine's threads share and starts them, in this order:
// the four rings between the server and the audio thread, the audio state, the output record,
// the hello generation counter, the input state, the audio host ("audio-host", asked once for the
// default output), the MIDI hub ("midi-hub"), the virtual keyboard ("virtual-midi"), `Shared`, and
// two short start-up threads (the plug-in scan, the cached SoundFont). `Engine::serve` then runs
// the network side on the server thread.
//
// Threads: the configuration functions share no state and read the environment and
// "dev-origins" afresh; `Engine::start` runs once, on the program's main thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.hpp"
#include "base/channel.hpp"
#include "project/player/project_player.hpp"
#include "server/runtime.hpp"
#include "base/spsc_ring.hpp"
#include "config/origins.hpp"
#include "jobs/separate_assets.hpp"

namespace native_engine::server {
class Shared;
class BuildWatch;
}

namespace native_engine::engine {

struct EngineConfig {
  std::vector<std::string> origins;  // allowed origin patterns, in configured order
  std::uint32_t frames = 256;        // buffer frames for the first output open
  std::uint16_t port = 47800;        // TCP port on 127.0.0.1
  // Bytes that decoded clips may take together: "ORVALUNE_ENGINE_CLIP_MEMORY" in MiB, else a
  // quarter of the computer's memory.
  std::size_t clip_memory = 0;
  // Bytes a SoundFont may take while it loads: "ORVALUNE_ENGINE_SOUNDFONT_MEMORY" in MiB, else a
  // quarter of the computer's memory.
  std::size_t soundfont_memory = 0;
  // Bytes a project's player may hold (estimated before it is built, live or for a mix):
  // "ORVALUNE_ENGINE_PROJECT_MEMORY" in MiB, else a quarter of the computer's memory.
  std::size_t project_memory = 0;
  // Where separation jobs fetch their runtime and models from: the download host, trusting the
  // system's certificate authorities.
  separate::DownloadSettings separation_downloads;

  static EngineConfig from_env();
};


// A started engine, before it serves: moved whole into `Engine::serve` on the server thread.
struct Engine {
  std::shared_ptr<server::Shared> shared;
  RingConsumer<audio::AudioReport> reports;  // for `publish`
  RingConsumer<project::Retired> retired;    // for `publish`, which frees what the audio thread dropped
  Receiver<std::string> failures;            // the audio host's failure texts, for `publish`
  std::uint16_t port = 0;

  // Builds the shared state and starts the engine's threads. Never fails; ends the program when
  // the system cannot create a thread. `watches` (none in the program) are told between each
  // project build and its hand-over (project_service.hpp) and of every request the audio host serves.
  struct Watches {
    std::shared_ptr<server::BuildWatch> build;
    std::shared_ptr<audio::RequestWatch> host_requests;
  };
  static Engine start(const EngineConfig& config, Watches watches = {});

  // Listens on 127.0.0.1 at the port and serves pages until the listener fails; the error text.
  // Runs on the runtime, which also gives the blocking pool; `on_listening` learns the port bound
  // (the one asked for, or the system's choice for 0).
  static boost::asio::awaitable<std::string> serve(Engine engine, runtime::Runtime& runtime,
                                                   std::function<void(std::uint16_t)> on_listening = {});
};

}  // namespace native_engine::engine
