// protocol: the messages between pages and the engine. Pages send `ClientMessage` texts, one per
// WebSocket text frame, and "CLIP" upload frames whose header is a `ClipHeader`; the engine sends
// `ServerMessage` texts.
//
// Threads: messages are plain values; reading one depends on its text alone, so every connection
// task reads its own frames. Reading allocates.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "effects/effects.hpp"
#include "jobs/jobs.hpp"
#include "protocol/latency.hpp"
#include "media/media.hpp"
#include "plugins/plugins.hpp"
#include "wire/plugin_records.hpp"
#include "project/document/project.hpp"
#include "wire/project_records.hpp"
#include "midi/virtual_midi.hpp"
#include "wire/wire.hpp"

namespace native_engine::protocol {

// ---- from pages ----

// The mix of one lane in a setMix request.
struct LaneMixSpec {
  std::string id;  // the lane's id in the stored document
  float gain = 0;
  float pan = 0;
  bool mute = false;
  bool solo = false;
  wire::NumberMap sends;                     // bus id to linear send level
  std::vector<effects::InsertSpec> inserts;  // the lane's complete insert list
};

// The mix of one bus in a setMix request.
struct BusMixSpec {
  std::string id;
  float return_level = 0;
  std::vector<effects::InsertSpec> inserts;
};

wire::Status read_value(wire::Value value, LaneMixSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, BusMixSpec& out, const wire::Context& context);

// A message from a page: a union of 31 kinds tagged by "type" (the kind's name in lower camel
// case). A message owns all its texts and records; whoever receives it consumes it. The kinds are
// plain aggregates without member initialisers (g++ would otherwise take them for not
// default-constructible inside this class): make them with braces, `NoteOn{60, 100}`.
struct ClientMessage {
  struct SetBuffer { std::uint32_t frames; };
  struct SetExclusiveOutput { bool on; };
  struct SetOutputDevice { std::string name; };
  struct SetPreset { std::string name; };
  struct SetVolume { float value; };
  struct NoteOn { std::uint8_t pitch; std::uint8_t velocity; };
  struct NoteOff { std::uint8_t pitch; };
  struct AllNotesOff {};
  struct SetMidiThrough { bool enabled; };
  struct UseGm { std::uint8_t program; std::uint16_t bank; };
  struct ClearProject {};
  struct SetProject { project::ProjectSpec project; };
  struct SetMix {
    std::vector<LaneMixSpec> lanes;
    std::vector<BusMixSpec> buses;
    float master;
    std::vector<effects::InsertSpec> master_inserts;
  };
  struct SetLiveLane { std::optional<std::string> lane; };
  struct OpenInput { std::optional<std::string> device; };
  struct CloseInput {};
  struct ClaimMidi {};
  struct ReleaseMidi {};
  struct SetMonitorLane { std::optional<std::string> lane; };
  struct RecordStart { std::string lane; bool free; };
  struct RecordStop {};
  struct FetchTake { std::string id; };
  struct SetVirtualMidi { bool enabled; };
  struct ScanPlugins {};
  struct PluginParams { std::string key; };
  struct SetPluginParam { std::string key; std::uint32_t id; float value; };
  struct PluginState { std::string key; };
  struct RunJob { std::unique_ptr<jobs::JobTicket> job; };
  struct OpenPluginWindow { std::string key; std::string title; };
  struct Play { double from; };
  struct Stop {};

  using Kind = std::variant<SetBuffer, SetExclusiveOutput, SetOutputDevice, SetPreset, SetVolume, NoteOn, NoteOff,
                            AllNotesOff, SetMidiThrough, UseGm, ClearProject, SetProject, SetMix, SetLiveLane,
                            OpenInput, CloseInput, ClaimMidi, ReleaseMidi, SetMonitorLane, RecordStart, RecordStop,
                            FetchTake, SetVirtualMidi, ScanPlugins, PluginParams, SetPluginParam, PluginState,
                            RunJob, OpenPluginWindow, Play, Stop>;
  Kind kind;

  // Reads the complete text of one text frame: the message, or the refusal that the connection
  // answers as "Not understood: {}". Faults of the JSON text, of its shape and of the tag end with
  // " at line {} column {}"; faults of the kind's members carry no position. Keeps no state: the
  // same text always gives the same result. Any thread; allocates.
  static std::expected<ClientMessage, std::string> from_text(std::string_view text);
};

// The header of a "CLIP" upload frame: the media-library key of the clip and its file name, whose
// extension hints the decoder. An object {"key", "name"} or the array [key, name].
struct ClipHeader {
  std::string key;
  std::string name;

  // Reads the header bytes (JSON, whitespace around it allowed); a refusal text when they do not
  // read. Any thread; allocates.
  static std::expected<ClipHeader, std::string> from_bytes(std::string_view bytes);
};

// ---- server messages ----

struct PresetInfo {
  std::string name;   // the preset's identifier
  std::string label;  // its display name
};

// The instrument that live notes play: the built-in synth with a preset, or General MIDI.
struct InstrumentInfo {
  struct Synth {
    std::string preset;
  };
  struct Gm {
    std::uint8_t program = 0;
    std::uint16_t bank = 0;
  };
  std::variant<Synth, Gm> kind;
};

// The General MIDI SoundFont's state; written only by the SoundFont service.
struct SoundFontInfo {
  struct Missing {
    bool operator==(const Missing&) const = default;
  };
  struct Loading {
    bool operator==(const Loading&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Missing, Loading, Ready, Failed> kind;
  bool operator==(const SoundFontInfo&) const = default;
};

using MediaFailure = media::MediaFailure;

struct MediaInfo {
  std::vector<std::string> ready;    // keys of the decoded clips
  std::uint64_t loading = 0;         // how many are still decoding
  std::vector<MediaFailure> failed;  // why a clip could not be decoded
};

struct ProjectInfo {
  std::uint64_t lanes = 0;
  std::uint64_t missing = 0;  // clips the last accepted build could not find
};

struct InputStatus {
  std::string device;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  float latency_ms = 0;
  bool recording = false;
};

// The engine's whole visible state, in the order the page receives it.
struct Hello {
  std::string version = "0.1.0";
  std::uint32_t sample_rate = 0;
  std::uint32_t buffer_frames = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> buffer_range;
  std::string output_device;
  std::vector<std::string> output_devices;
  std::string driver;
  bool exclusive_output = false;
  std::vector<std::string> midi_inputs;
  std::vector<std::string> midi_busy;
  std::vector<std::string> midi_waiting;
  std::vector<PresetInfo> presets;
  std::string preset;
  float volume = 0.8f;
  bool midi_through = true;
  InstrumentInfo instrument;
  SoundFontInfo sound_font;
  MediaInfo media;
  std::optional<ProjectInfo> project;
  std::optional<InputStatus> input;
  std::vector<std::string> input_devices;
  virtual_midi::VirtualMidiStatus virtual_midi;
  std::vector<plugins::PluginInfo> plugins;
  std::vector<std::string> jobs;
};

struct ServerMessage {
  using Hello = protocol::Hello;
  struct PluginParams {
    std::string key;
    std::vector<plugins::ParamInfo> params;
  };
  struct Job {
    std::string id;
    std::string state;  // "accepted", "done", "stopped" or "failed"
    std::optional<std::string> error;
  };
  struct PluginState {
    std::string key;
    std::string state;  // base64
  };
  struct ProjectTaken {};
  struct Stats {
    std::uint8_t voices = 0;
    float cpu_load = 0;
    float output_latency_ms = 0;
    latency::NoteLatency note_latency;
    std::uint64_t xruns = 0;
    double position = 0;
    bool playing = false;
    float input_peak = 0;
  };
  struct Midi {
    std::string input;
    std::vector<std::uint8_t> bytes;
    std::optional<double> project_time;
  };
  struct Take {
    std::string id;
    std::string lane;
    double start = 0;
    std::uint32_t sample_rate = 0;
    std::uint64_t frames = 0;
  };
  struct Error {
    std::string message;
  };
  std::variant<Hello, PluginParams, Job, PluginState, ProjectTaken, Stats, Midi, Take, Error> kind;
};

// Writes the message as one compact JSON object, "type" first.
void write(wire::Writer& out, const ServerMessage& message);
void write(wire::Writer& out, const SoundFontInfo& status);
void write(wire::Writer& out, const virtual_midi::VirtualMidiStatus& status);
void write(wire::Writer& out, const latency::NoteLatency& latency);

}  // namespace native_engine::protocol
