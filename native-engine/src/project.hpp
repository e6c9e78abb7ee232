// project: the project document that the owning page sends with setProject (lanes with clips,
// notes, instrument, inserts, sends and automation; buses; the master inserts) and its readers.
// The reader checks form only (JSON types, presence, duplicates, the range of 8- and 16-bit
// fields); what odd values mean is the player's business.
//
// Threads: documents are plain values, read on a connection task and handed over by value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "effects.hpp"
#include "wire.hpp"

namespace native_engine::project {

// Times are seconds on the project timeline, gains linear factors, pan -1 (left) to 1 (right).

struct ClipSpec {
  std::string key;     // the clip library key of an uploaded clip
  double start = 0;    // project time where it begins to sound
  double offset = 0;   // position in the clip's audio that sounds at `start`
  double length = 0;   // how long it sounds (0 or less: never)
  float gain = 0;

  bool operator==(const ClipSpec&) const = default;
};

struct NoteSpec {
  double on = 0;
  double off = 0;
  std::uint8_t pitch = 0;
  std::uint8_t velocity = 0;  // 0 plays as 1

  bool operator==(const NoteSpec&) const = default;
};

struct PointSpec {
  double time = 0;
  float value = 0;
  std::string curve;  // "step" holds until the next point; anything else is linear

  bool operator==(const PointSpec&) const = default;
};

struct AutomationSpec {
  std::string target;                    // "volume", "pan", "send" or "insertParam"
  std::optional<std::string> bus_id;     // for "send"
  std::optional<std::string> insert_id;  // for "insertParam"
  std::optional<std::string> param;      // for "insertParam": a catalog name, or p{number} for plug-ins
  float min = 0;
  float max = 0;
  std::vector<PointSpec> points;

  bool operator==(const AutomationSpec&) const = default;
};

// The lane's instrument, tagged by "kind".
struct InstrumentSpec {
  struct Synth {
    std::string preset;  // a built-in synth preset key; an unknown one falls back when played
    bool operator==(const Synth&) const = default;
  };
  struct Gm {
    std::uint8_t program = 0;
    std::uint16_t bank = 0;  // 128 selects the percussion channel
    bool operator==(const Gm&) const = default;
  };
  struct Native {
    std::string plugin_id;             // "vst3:..." or "clap:..."
    std::optional<std::string> state;  // saved state, base64
    bool operator==(const Native&) const = default;
  };
  using Kind = std::variant<Synth, Gm, Native>;
  Kind kind;

  bool operator==(const InstrumentSpec&) const = default;
};

struct LaneSpec {
  std::string id;
  float gain = 0;
  float pan = 0;
  bool mute = false;
  bool solo = false;
  std::vector<ClipSpec> clips;
  std::optional<InstrumentSpec> instrument;
  std::vector<NoteSpec> notes;
  std::vector<effects::InsertSpec> inserts;  // includes the range kinds
  wire::NumberMap sends;                     // bus id to linear send level
  std::vector<AutomationSpec> automation;

  bool operator==(const LaneSpec&) const = default;
};

struct BusSpec {
  std::string id;
  float return_level = 0;
  std::vector<effects::InsertSpec> inserts;

  bool operator==(const BusSpec&) const = default;
};

struct ProjectSpec {
  std::vector<LaneSpec> lanes;
  std::vector<BusSpec> buses;
  std::vector<effects::InsertSpec> master_inserts;

  // The position of the first lane (bus) whose id equals `id` byte for byte.
  std::optional<std::size_t> lane_index(std::string_view id) const noexcept;
  std::optional<std::size_t> bus_index(std::string_view id) const noexcept;

  bool operator==(const ProjectSpec&) const = default;
};

// Readers of the document's records, object or array form. Refusals name a JSON null "unit value"
// and carry no position; the first one ends the reading. Any thread; allocate.
wire::Status read_value(wire::Value value, ProjectSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, LaneSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, BusSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, ClipSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, NoteSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, AutomationSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, PointSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, InstrumentSpec& out, const wire::Context& context);

// ---- the player and its transfer records ----

// A timed note-on or note-off of a lane; lists are sorted by time, then velocity.
struct NoteEvent {
  double time = 0;            // seconds
  std::uint8_t pitch = 0;
  std::uint8_t velocity = 0;  // 0 = note-off
};

// Which lane takes live notes and which hears the input monitor (lane ids; either may be absent
// or name no lane).
struct Routing {
  std::optional<std::string> live_lane;
  std::optional<std::string> monitor_lane;
};

// The real-time player built from a project document. Its build and rendering come with the
// playback model; until then a player renders nothing.
class ProjectPlayer {
public:
  ProjectPlayer() = default;
  ProjectPlayer(const ProjectPlayer&) = delete;
  ProjectPlayer& operator=(const ProjectPlayer&) = delete;
};

struct ProjectUpdate {
  struct Player {
    std::unique_ptr<ProjectPlayer> player;  // replaces the current player
  };
  struct Notes {
    std::vector<NoteEvent> events;  // the lane's new sorted list
    std::size_t lane = 0;                            // the lane's index in the document
  };
  std::variant<Player, Notes> kind;
};

struct Retired {
  struct Player {
    std::unique_ptr<ProjectPlayer> player;  // replaced or cleared
  };
  struct Notes {
    std::vector<NoteEvent> events;  // replaced, or found no player
  };
  std::variant<Player, Notes> kind;
};

}  // namespace native_engine::project
