// status: the engine's state as the desktop shell shows it. `status_of` builds the record that the
// status window's "status" command answers and that the tray's status lines are written from.
//
// Threads: any. `status_of` takes the engine's locks one at a time, each only while a value is
// copied, and never fails: a broken lock gives that value's default. Plain C++, no Qt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "wire/writer.hpp"

namespace orvalune_app {

struct Status {
  bool running = false;
  std::optional<std::string> problem;
  std::string output_device;
  std::string driver;
  std::uint32_t sample_rate = 0;
  std::uint32_t buffer_frames = 0;
  std::vector<std::string> midi_inputs;  // as `MidiAccess::describe` lists them
  std::optional<std::string> audio_input;
  bool recording = false;
  bool testing_input = false;
  std::vector<std::string> input_devices;
  std::optional<std::string> preferred_input;  // none: the system default
  std::uint64_t plugins = 0;
  bool keyboard = false;
  std::optional<std::string> keyboard_problem;
  std::optional<std::uint64_t> project_lanes;
  std::optional<std::string> last_note;  // "C4 · 100 · Orvalune"
  std::uint64_t note_count = 0;
  bool operator==(const Status&) const = default;
};

// Without an engine: not running, the problem text, and empty or default values.
Status status_of(AppState& state);
// The same from the engine itself (null: none started) and the problem text read beforehand.
Status status_of(native_engine::server::Shared* engine, std::optional<std::string> problem);

// The compact JSON object, keys in the order of the record's fields, absent values as null.
void write(native_engine::wire::Writer& out, const Status& status);

}  // namespace orvalune_app
