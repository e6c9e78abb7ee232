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
#include <variant>
#include <vector>

#include "effects.hpp"
#include "jobs.hpp"
#include "project.hpp"
#include "wire.hpp"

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

}  // namespace native_engine::protocol
