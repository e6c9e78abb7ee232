// Insert effects: the insert records as pages send them (inside the project document and the mix
// updates) with their readers; the running effects of a processing strip (a lane's, a bus's or the
// master's), built from those records at the player's sample rate; their parameter catalog with
// ranges and defaults; the live-settable settings; and the time-ranged gain envelopes of the range
// kinds.
//
// Threads: records are plain values, read on a connection task and copied freely. Catalog lookups
// are pure and run anywhere. `Insert::build` and `load_native` run on the
// control side (they allocate, and a plug-in load waits for the desktop program's main thread);
// the built insert is moved into its strip. `Insert::process`, `set`, `set_param` and `retune` run
// on the thread that renders the strip (the audio thread, or an offline mix's worker) and never
// allocate, free, lock or log.
//
// Files: the catalog and the type texts in catalog.cpp, building and live changes in insert.cpp,
// each kind's processing in the file named after it (equaliser, compressor_limiter, gate, reverb,
// delay, chorus_flanger, phaser, gain, tremolo, saturation, stereo_width, native), the range kinds
// in ranges.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dsp/dsp.hpp"
#include "plugins/audio_calls.hpp"
#include "plugins/plugins.hpp"
#include "base/number_map.hpp"
#include "effects/insert_settings.hpp"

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
  NumberMap params;
  std::vector<EqBandSpec> eq_bands;
  std::optional<std::string> plugin_id;
  std::optional<std::string> plugin_state;  // base64

  bool operator==(const InsertSpec&) const = default;  // params by content, in any order
};

// Their JSON readers are in wire/project_records.hpp.

// ---- catalog and settings ----


// One parameter of a kind: its name and range, all 32-bit floats.
struct ParamEntry {
  std::string_view name;
  float min;
  float max;
  float default_value;
};

// The kind's parameters in catalog order; empty for "eq", "native", the range kinds and unknown
// types.
std::span<const ParamEntry> catalog(std::string_view type) noexcept;

// The index of the first catalog entry of the type with exactly this name.
std::optional<std::size_t> param_index(std::string_view type, std::string_view name) noexcept;

// The record's parameters in catalog order: each name's value or its default, clamped to the
// entry's range (NaN gives the minimum); unused slots 0; other names ignored.
std::array<float, max_params> normalise(std::string_view type, const NumberMap& params) noexcept;

struct EqBandTable {
  std::array<EqBand, max_bands> bands{};
  std::uint8_t count = 0;  // min(records, 8)
};

// The first eight band records as a band table; later records are ignored.
EqBandTable eq_bands(std::span<const EqBandSpec> records) noexcept;

// ---- running inserts ----

// The plug-in of a native insert or lane instrument, or the text of why it could not be loaded.
// Control side: decodes the saved state and loads through the plug-in layer, waiting for the main
// thread.
std::expected<std::unique_ptr<plugins::NativePlugin>, std::string> load_native(const InsertSpec& record,
                                                                               unsigned sample_rate);

class Insert {
public:
  // Which processing runs; chosen once, by the record's exact type text.
  enum class Type : std::uint8_t {
    gain, eq, compressor, limiter, gate, reverb, delay, chorus, flanger, phaser, tremolo, saturation,
    stereo_width, native, pass_through,
  };

  // The running effect of a record at a rate (Hz). A native plug-in that cannot be loaded is
  // reported on the error output ("[plugins] ...") and the insert passes audio through. Control
  // side; allocates (a reverb's convolver, the delay lines); throws std::bad_alloc when memory
  // runs out.
  static Insert build(const InsertSpec& record, unsigned sample_rate);

  // Live change that keeps the structure: enabled flag, parameters (smoothers glide to them) and
  // band table, then the derived coefficients. Rendering thread; no allocation.
  void set(const InsertSettings& settings) noexcept;

  // One parameter by catalog index, clamped to its range; out-of-catalog indexes are ignored.
  // Rendering thread; no allocation.
  void set_param(std::size_t index, float value) noexcept;

  // Recomputes the equaliser, compressor and limiter coefficients from the parameters and bands.
  void retune() noexcept;

  // Processes the first min(left, right) samples of the two channels in place. A disabled insert
  // leaves audio and state untouched. A block that comes out holding a sample that is not finite
  // (bad input, a plug-in's output, a state gone bad) has such samples set to 0, and the kind's
  // state starts again as built. Rendering thread; no allocation, locks or logging.
  void process(std::span<float> left, std::span<float> right) noexcept;

  // The plug-in's control object for a native insert with a plug-in; none otherwise.
  std::shared_ptr<plugins::PluginControl> plugin_control() const;
  // An automated plug-in parameter for the next block; nothing for other kinds. Rendering thread:
  // takes no reference count.
  void set_plugin_param_rt(std::uint32_t id, float value) noexcept;

  // Sets a plug-in parameter (plain value) of a native insert; ignored for other kinds.
  void set_plugin_param(std::uint32_t id, float value);

  const std::string& id() const noexcept { return id_; }
  const std::string& type_name() const noexcept { return type_name_; }
  Type type() const noexcept { return type_; }
  bool enabled() const noexcept { return enabled_; }
  float sample_rate() const noexcept { return sample_rate_; }
  float lfo_phase() const noexcept { return lfo_phase_; }
  const std::array<float, max_params>& params() const noexcept { return params_; }
  const std::array<dsp::Smoother, max_params>& smoothers() const noexcept { return smoothers_; }
  std::span<const EqBand> bands() const noexcept { return std::span(bands_).first(band_count_); }
  // The current gain reduction of a compressor or limiter in dB (0 or less); 0 for other kinds.
  float gain_envelope_db() const noexcept;
  // Whether a gate is open; true for other kinds.
  bool gate_open() const noexcept;
  // The number of all-pass sections a phaser runs: an even number 2..12.
  std::size_t phaser_sections() const noexcept;

  Insert(Insert&&) noexcept = default;
  Insert& operator=(Insert&&) noexcept = default;
  ~Insert();

private:
  struct Section {
    dsp::BiquadCoefficients c;
    dsp::BiquadState left, right;
  };
  struct Equaliser {
    std::array<Section, max_bands> sections{};
  };
  struct Compressor {
    dsp::DelayLine left, right;  // look-ahead
    float threshold = 0, ratio = 1, knee = 0, attack = 0, release = 0, makeup = 1;
    float envelope = 0;  // dB
    std::size_t look_ahead = 0;
    float sample_rate = 0;
  };
  struct Gate {
    std::array<float, 256> ring{};  // squared mono samples
    std::size_t index = 0, counter = 0, hop = 0;
    float gain = 1, target = 1, coefficient = 0;
    float sample_rate = 0;
    bool open = true;
  };
  struct Reverb {
    std::unique_ptr<dsp::Convolver> convolver;
  };
  struct Echo {
    dsp::DelayLine line;  // mono
  };
  struct Modulated {  // chorus and flanger
    dsp::DelayLine left, right;
  };
  struct Phaser {
    std::array<Section, 12> sections{};
    float feedback_left = 0, feedback_right = 0;
  };
  struct Native {
    plugins::AudioPlugin plugin;
  };
  using Kind = std::variant<std::monostate, Equaliser, Compressor, Gate, Reverb, Echo, Modulated, Phaser, Native>;

  Insert() = default;
  float smoothed_rt(std::size_t index) noexcept { return smoothers_[index].step_rt(); }
  // Each kind's coefficients and block, in the file named after the kind.
  void retune_equaliser(Equaliser& eq) noexcept;
  void retune_dynamics(Compressor& c) noexcept;
  void process_gain_rt(std::span<float> left, std::span<float> right) noexcept;
  void process_equaliser_rt(Equaliser& eq, std::span<float> left, std::span<float> right) noexcept;
  void process_compressor_rt(Compressor& c, std::span<float> left, std::span<float> right) noexcept;
  void process_gate_rt(Gate& g, std::span<float> left, std::span<float> right) noexcept;
  void process_reverb_rt(Reverb& reverb, std::span<float> left, std::span<float> right) noexcept;
  void process_delay_rt(Echo& echo, std::span<float> left, std::span<float> right) noexcept;
  // The delay's frames while its parameters hold and its echo is longer than a chunk, processed
  // in runs; returns how many frames from the start it took (the rest go sample by sample).
  std::size_t process_held_delay_rt(dsp::DelayLine& line, std::span<float> left, std::span<float> right) noexcept;
  void process_modulated_rt(Modulated& m, std::span<float> left, std::span<float> right) noexcept;
  void process_phaser_rt(Phaser& p, std::span<float> left, std::span<float> right) noexcept;
  void process_tremolo_rt(std::span<float> left, std::span<float> right) noexcept;
  void process_saturation_rt(std::span<float> left, std::span<float> right) noexcept;
  void process_stereo_width_rt(std::span<float> left, std::span<float> right) noexcept;
  void process_native_rt(Native& native, std::span<float> left, std::span<float> right) noexcept;
  // After a block that holds a sample that is not finite: the kind's state as built, and each
  // such sample 0.
  void recover_rt(std::span<float> left, std::span<float> right) noexcept;

  std::string id_;
  std::string type_name_;
  Type type_ = Type::pass_through;
  Kind kind_;
  std::array<float, max_params> params_{};
  std::array<dsp::Smoother, max_params> smoothers_{};
  std::array<EqBand, max_bands> bands_{};
  std::uint8_t band_count_ = 0;
  float sample_rate_ = 48000.0f;
  float lfo_phase_ = 0.0f;
  bool enabled_ = false;
};

// ---- gain ranges ----

enum class RangeKind : std::uint8_t { fade_in = 0, fade_out = 1, silence = 2, gain_dip = 3 };

// A time-ranged gain envelope of a strip ("fadeIn", "fadeOut", "silence", "gainDip" records).
struct GainRange {
  RangeKind kind = RangeKind::silence;
  float gain = 1.0f;  // linear; gain dip only
  double start = 0.0;  // project seconds, start < end
  double end = 0.0;

  // True exactly for the four range type texts.
  static bool is_range(std::string_view type) noexcept;

  // The envelope of an enabled range record whose end lies after its start; none otherwise.
  static std::optional<GainRange> from_spec(const InsertSpec& record);

  // The gain at project time t: 1 outside [start, end].
  float gain_at(double t) const noexcept;
};

// The product of the ranges' gains at t, clamped to [0, 1] (NaN gives 0). Rendering thread.
float range_factor(std::span<const GainRange> ranges, double t) noexcept;

}  // namespace native_engine::effects
