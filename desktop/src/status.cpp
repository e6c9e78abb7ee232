/*
 * Gathers what the engine knows into one plain `Status` and writes that as an object for a reader
 * outside. Each reader function takes the locks of its own source and gives them up before the
 * next one runs, so the fields are not one atomic picture. A lock that cannot be had leaves its
 * fields at their defaults and does not fail the whole.
 */
#include "status.hpp"

#include <variant>

#include "midi/midi.hpp"
#include "server/server.hpp"

namespace orvalune_app {
namespace {

using namespace native_engine;

// The four fields are copied under one lock, so they belong to the same output.
void read_output(server::Shared& engine, Status& status) {
  auto info = engine.audio.info->lock();
  if (!info) return;
  status.output_device = (*info)->device;
  status.driver = (*info)->driver;
  status.sample_rate = (*info)->sample_rate;
  status.buffer_frames = (*info)->frames;
}

// The list is copied out and its lock released at the end of the `if`, so `describe` runs without
// it; with no lock it gets an empty list.
void read_midi(server::Shared& engine, Status& status) {
  std::vector<std::string> connected;
  if (auto inputs = engine.midi_inputs->lock()) connected = **inputs;
  status.midi_inputs = engine.midi->describe(connected);
}

// The first test needs both the lock and a value inside it: with no open input, `audio_input`
// stays unset. An `armed` of 2 counts as recording just as 1 does.
void read_input(input::InputHub& hub, Status& status) {
  if (auto info = hub.info.lock(); info && **info) status.audio_input = (**info)->name;
  status.recording = hub.armed->load() != 0;
  status.testing_input = hub.testing.load();
  if (auto devices = hub.devices.lock()) status.input_devices = **devices;
  if (auto preferred = hub.preferred.lock()) status.preferred_input = **preferred;
}

// Only `Ready` counts as a working keyboard, and only `Unavailable` brings a message.
void read_keyboard(server::Shared& engine, Status& status) {
  const auto keyboard = engine.keyboard.status();
  status.keyboard = std::holds_alternative<virtual_midi::VirtualMidiStatus::Ready>(keyboard.kind);
  if (const auto* unavailable = std::get_if<virtual_midi::VirtualMidiStatus::Unavailable>(&keyboard.kind))
    status.keyboard_problem = unavailable->message;
}

// The stars go through the lock, its guard and the optional note. Velocity 100 from an input
// "Keys" gives the note's name followed by " · 100 · Keys".
void read_last_note(server::Shared& engine, Status& status) {
  auto last = engine.last_note.lock();
  if (!last || !**last) return;
  const auto& note = ***last;
  status.last_note = midi::note_name(note.pitch) + " · " + std::to_string(note.velocity) + " · " + note.input;
}

// Writes the value for a key the caller has just written, and returns the writer so that the chain
// can go on.
wire::Writer& strings(wire::Writer& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const auto& text : texts) out.string(text);
  return out.end_array();
}

}  // namespace

Status status_of(AppState& state) { return status_of(state.engine.get(), problem_of(state)); }

// `shared` may be null: the result then carries the problem and defaults.
Status status_of(server::Shared* shared, std::optional<std::string> problem) {
  Status status;
  status.problem = std::move(problem);
  // Tests the moved-to field, since `problem` has been moved from. An engine that stopped serving
  // has a problem text, so it counts as not running although its fields are still read below.
  status.running = shared && !status.problem;
  if (!shared) return status;
  auto& engine = *shared;
  read_output(engine, status);
  read_midi(engine, status);
  read_input(*engine.recorder.input, status);
  if (auto plugins = engine.plugins.lock()) status.plugins = (*plugins)->size();
  read_keyboard(engine, status);
  if (auto document = engine.project.document.lock(); document && **document)
    status.project_lanes = (**document)->lanes.size();
  // Read apart from the last note: one that arrives in between can show there without being
  // counted here.
  status.note_count = engine.notes_seen.load();
  read_last_note(engine, status);
  return status;
}

// Each `key` must be followed at once by its array from `strings`.
void write(wire::Writer& out, const Status& status) {
  out.begin_object()
      .member("running", status.running)
      .member("problem", status.problem)
      .member("outputDevice", status.output_device)
      .member("driver", status.driver)
      .member("sampleRate", status.sample_rate)
      .member("bufferFrames", status.buffer_frames)
      .key("midiInputs");
  strings(out, status.midi_inputs)
      .member("audioInput", status.audio_input)
      .member("recording", status.recording)
      .member("testingInput", status.testing_input)
      .key("inputDevices");
  strings(out, status.input_devices)
      .member("preferredInput", status.preferred_input)
      .member("plugins", status.plugins)
      .member("keyboard", status.keyboard)
      .member("keyboardProblem", status.keyboard_problem)
      .member("projectLanes", status.project_lanes)
      .member("lastNote", status.last_note)
      .member("noteCount", status.note_count)
      .end_object();
}

}  // namespace orvalune_app
