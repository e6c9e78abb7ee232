// Shared::hello: the engine's visible state for a page's greeting and for every move of the hello
// generation counter. Each lock is taken, read and released before the next one, so the fields
// are not one atomic snapshot; the next move of the counter brings a fresh one.
#include "jobs/job_kinds.hpp"
#include "synth/presets.hpp"
#include "jobs/separate.hpp"
#include "server/server.hpp"

namespace native_engine::server {
namespace {

std::string preset_name(std::size_t index) {
  return std::string(index < presets::table.size() ? presets::table[index].name : presets::table[0].name);
}

template <class Value>
Value copy_or_default(Guarded<Value>& guarded) {
  auto access = guarded.lock();
  return access ? **access : Value{};
}

}  // namespace

protocol::ServerMessage Shared::hello() {
  protocol::Hello hello;

  if (auto output = audio.info->lock()) {
    hello.output_device = (*output)->device;
    hello.output_devices = (*output)->devices;
    hello.driver = (*output)->driver;
    hello.buffer_range = (*output)->buffer_range;
    hello.sample_rate = (*output)->sample_rate;
    hello.buffer_frames = (*output)->frames;
  }

  // A broken settings lock reads as the settings of a fresh engine.
  Settings chosen;
  if (auto current = settings.lock()) chosen = **current;
  hello.preset = preset_name(chosen.preset);
  hello.volume = chosen.volume;
  hello.midi_through = chosen.midi_through;
  hello.sound_font = chosen.soundfont;
  if (chosen.gm) hello.instrument.kind = protocol::InstrumentInfo::Gm{chosen.gm->first, chosen.gm->second};
  else hello.instrument.kind = protocol::InstrumentInfo::Synth{hello.preset};

  // What the audio host will use: the file, also when writing a new choice into it failed.
  hello.exclusive_output = load_exclusive_output();
  hello.midi_inputs = copy_or_default(*midi_inputs);
  hello.midi_busy = midi->busy();
  hello.midi_waiting = midi->waiting();

  for (const auto& preset : presets::table)
    hello.presets.push_back({std::string(preset.name), std::string(preset.label)});

  auto media_now = media->status();
  hello.media.ready = std::move(media_now.ready);
  hello.media.loading = media_now.loading.size();
  hello.media.failed = std::move(media_now.failed);

  if (auto stored = project.document.lock(); stored && **stored)
    hello.project = protocol::ProjectInfo{(**stored)->lanes.size(), project.missing.load()};

  if (auto open = recorder.input->info.lock(); open && **open) {
    const auto& device = ***open;
    hello.input = protocol::InputStatus{device.name, device.sample_rate, device.channels, device.latency_ms,
                                        recorder.input->armed->load() != 0};
  }
  hello.input_devices = copy_or_default(recorder.input->devices);
  hello.virtual_midi = keyboard.status();
  hello.plugins = copy_or_default(plugins);

  hello.jobs = jobs::offered_kinds(separate::sidecar().has_value());

  return {std::move(hello)};
}

}  // namespace native_engine::server
