// project: the project document that the owning page sends with setProject: lanes with clips,
// notes, instrument, inserts, sends and automation; buses; the master inserts. Times are seconds
// on the project timeline, gains linear factors, pan -1 (left) to 1 (right).
//
// Plain values: read on a connection task (the JSON readers are in wire/project_records.hpp; they
// check form only, and what odd values mean is the player's business), handed over by value and
// never shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/number_map.hpp"
#include "effects/effects.hpp"

namespace native_engine::project {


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
  NumberMap sends;                     // bus id to linear send level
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

}  // namespace native_engine::project
