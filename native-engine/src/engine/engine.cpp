/*
 * Reads the engine's settings from the environment and wires the parts that run it. Settings start
 * from defaults or saved values, and a readable variable replaces them. Starting splits each ring
 * into its two ends: the audio state gets one, while the other goes to the shared server state or
 * stays in the returned engine for the serving side. State that a thread reads is filled before
 * that thread is spawned, and the shared object is complete before the start-up threads capture
 * it.
 */
#include "engine/engine.hpp"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>

#include "dsp/dsp.hpp"
#include "input/input.hpp"
#include "jobs/temp_file.hpp"
#include "base/log.hpp"
#include "media/clip_budget.hpp"
#include "midi/midi.hpp"
#include "base/paths.hpp"
#include "plugins/bundle_scanner.hpp"
#include "plugins/formats/formats.hpp"
#include "plugins/isolated/scan.hpp"
#include "server/server.hpp"
#include "soundfont/soundfont.hpp"
#include "synth/synth.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "midi/virtual_midi.hpp"

namespace native_engine::engine {

// A variable that is absent or does not parse leaves the earlier value in place and reports no
// error.
EngineConfig EngineConfig::from_env() {
  EngineConfig config;
  const std::string origins = configured_origins();

  config.port = 47800;
  if (auto port = text::env_text("ORVALUNE_ENGINE_PORT")) {
    std::uint16_t value;
    if (text::read_unsigned(*port, value)) config.port = value;
  }

  // The saved buffer size comes first, 256 stands in when there is none, and the environment
  // variable overrides both.
  config.frames = server::load_preferred_frames().value_or(256);
  if (auto frames = text::env_text("ORVALUNE_ENGINE_FRAMES")) {
    std::uint32_t value;
    if (text::read_unsigned(*frames, value)) config.frames = value;
  }

  // Reads a size in MiB and gives bytes, or the fallback when the variable is absent, does not
  // parse or is too large. 512 gives 512 shifted left by 20, which is 536870912.
  const auto mebibytes = [](const char* variable, std::size_t otherwise) {
    std::size_t value;
    auto named = text::env_text(variable);
    // The bound is checked before the shift, because a larger value would lose its high bits and
    // come out as a small budget.
    if (named && text::read_unsigned(*named, value) && value <= (std::numeric_limits<std::size_t>::max() >> 20))
      return value << 20;
    return otherwise;
  };
  config.clip_memory = mebibytes("ORVALUNE_ENGINE_CLIP_MEMORY", media::default_memory_budget());
  config.soundfont_memory = mebibytes("ORVALUNE_ENGINE_SOUNDFONT_MEMORY", media::default_memory_budget());
  config.project_memory = mebibytes("ORVALUNE_ENGINE_PROJECT_MEMORY", media::default_memory_budget());

  // Splits the text at commas, trims each piece and skips empty ones: "a, ,b" gives "a" and "b".
  // The view points into the local string, and each kept piece is copied into the configuration.
  // The last piece has no comma after it, so the loop ends only after that piece is handled.
  std::string_view rest = origins;
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = text::trim(rest.substr(0, comma));
    if (!piece.empty()) config.origins.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return config;
}

Engine Engine::start(const EngineConfig& config, Watches watches) {
  dsp::keep_full_speed();
  jobs::remove_leftovers();  // of runs that were killed; before any job of this run

  // Commands and project updates flow towards the audio state; reports and retired objects flow
  // back from it. Each ring has one producer and one consumer, so an end is moved to its single
  // owner and never shared.
  auto [commands_in, commands_out] = make_ring<synth::Command>(1024);
  auto [reports_in, reports_out] = make_ring<audio::AudioReport>(16384);
  auto [updates_in, updates_out] = make_ring<project::ProjectUpdate>(64);
  auto [retired_in, retired_out] = make_ring<project::Retired>(128);

  auto audio_state = std::make_shared<Guarded<audio::AudioState>>(std::move(commands_out), std::move(reports_in),
                                                                    std::move(updates_out), std::move(retired_in));
  auto info = std::make_shared<Guarded<audio::EngineInfo>>();
  auto hello_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [failure_sender, failures] = make_channel<std::string>();

  auto input = std::make_shared<input::InputHub>();
  // The saved choice and the device list are stored before the audio host receives the hub, so its
  // thread finds them there from the beginning.
  if (auto preferred = input->preferred.lock()) **preferred = server::load_preferred_input();
  if (auto devices = input->devices.lock()) **devices = input::input_device_names();

  // These pointers are copied out under a single lock, so the server can hold the objects without
  // going through the audio state again.
  std::shared_ptr<audio::HeardClock> clock;
  std::shared_ptr<meter::OutputMeter> meter;
  std::shared_ptr<audio::SoundSource> sound;
  if (auto state = audio_state->lock()) {
    clock = (*state)->clock;
    meter = (*state)->meter;
    sound = (*state)->sound;
  }

  // The host takes the sending end of the failure channel; the receiving end leaves with the
  // returned engine.
  auto host = audio::spawn_host(audio_state, info, input, hello_generation, std::move(failure_sender),
                                server::load_exclusive_output, std::move(watches.host_requests));
  host.send({audio::HostRequest::OpenOutput{std::nullopt, config.frames}});  // a failed send is ignored

  auto midi_inputs = std::make_shared<Guarded<std::vector<std::string>>>();
  auto monitors = std::make_shared<Guarded<std::vector<midi::MonitorQueue>>>();
  auto midi_access = std::make_shared<midi::MidiAccess>();
  midi::spawn_hub(audio_state, monitors, midi_inputs, midi_access, hello_generation);

  auto keyboard = virtual_midi::VirtualKeyboard::start(hello_generation);

  // Members that are moved here leave the locals empty, so nothing below may use them. The audio
  // state and the generation counter are copied.
  auto shared = std::make_shared<server::Shared>(server::Shared::Links{
      .audio = audio_state,
      .commands = std::move(commands_in),
      .host = std::move(host),
      .info = std::move(info),
      .midi_inputs = std::move(midi_inputs),
      .midi = std::move(midi_access),
      .monitors = std::move(monitors),
      .hello_generation = hello_generation,
      .origins = config.origins,
      .updates = std::move(updates_in),
      .input = std::move(input),
      .clock = std::move(clock),
      .sound = std::move(sound),
      .keyboard = std::move(keyboard),
      .meter = std::move(meter),
      .clip_memory = config.clip_memory,
      .soundfont_memory = config.soundfont_memory,
      .project_memory = config.project_memory,
      .separation_downloads = config.separation_downloads,
      .build_watch = std::move(watches.build),
  });

  auto start_up_thread = [](std::string name, std::function<void()> body) {
    threads::spawn_or_end(std::move(name), "app", "failed to spawn thread", std::move(body));
  };
  // From here on every bundle the discoveries find is read in a scan child, through the scan cache.
  plugins::set_bundle_scanner(&plugins::isolated::scan);
  // The thread holds its own reference to the shared state, which keeps it alive until the scan
  // ends. The list is stored and its lock released before the pages are told of a change, so
  // whoever reacts to the change can read the new list.
  start_up_thread("plugin-scan", [shared] {
    auto found = plugins::scan();
    log::info("plugins", text::fill("{} found", found.size()));
    if (auto list = shared->plugins.lock()) **list = std::move(found);
    shared->pages.changed();
  });
  start_up_thread("soundfont-load", [shared] { soundfont::load_cached(shared->soundfont_link()); });

  return Engine{std::move(shared), std::move(reports_out), std::move(retired_out), std::move(failures), config.port};
}

}  // namespace native_engine::engine
