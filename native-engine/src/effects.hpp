// Insert effects: the insert records as pages send them (inside the project document and the mix
// updates) with their readers, and the running effects of a processing strip with their
// live-settable settings.
//
// Threads: records are plain values, read on a connection task and copied freely; settings are
// made on the control side and carried to the audio thread by value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dsp.hpp"
#include "wire.hpp"

namespace native_engine::effects {

// ---- records ----

// One band of an equaliser as sent. `type` names the filter; an unknown name disables the band.
struct EqBandSpec {
  std::string type;
  float frequency = 0;  // Hz
  float gain = 0;       // dB
  float q = 0;
  bool enabled = false;

  bool operator==(const EqBandSpec&) const = default;  // a NaN equals nothing
};

// One effect of a processing chain: its kind by `type` (an unknown one passes audio through), its
// parameters by name, its equaliser bands and, for plug-ins, the plug-in and its saved state.
struct InsertSpec {
  std::string id;
  std::string type;
  bool enabled = false;
  wire::NumberMap params;
  std::vector<EqBandSpec> eq_bands;
  std::optional<std::string> plugin_id;
  std::optional<std::string> plugin_state;  // base64

  bool operator==(const InsertSpec&) const = default;  // params by content, in any order
};

// Readers (object or array form; refusals as the wire reader words them). Any thread; allocate.
wire::Status read_value(wire::Value value, EqBandSpec& out, const wire::Context& context);
wire::Status read_value(wire::Value value, InsertSpec& out, const wire::Context& context);

// ---- live settings ----

// One entry of an insert's equaliser table; filter none marks an unused or unknown band.
struct EqBand {
  float frequency = 0.0f;  // Hz
  float gain = 0.0f;       // dB
  float q = 0.0f;
  dsp::FilterKind filter = dsp::FilterKind::none;
  bool enabled = false;
};

inline constexpr std::size_t max_params = 6;
inline constexpr std::size_t max_bands = 8;

// The live-settable part of an insert: plain data of fixed size, so it travels to the audio
// thread inside a command and is applied there without allocating.
struct InsertSettings {
  std::array<float, max_params> params{};  // normalised, in the kind's catalog order; unused 0
  std::array<EqBand, max_bands> bands{};
  std::uint8_t band_count = 0;  // bands used, at most 8
  bool enabled = true;
};

}  // namespace native_engine::effects
