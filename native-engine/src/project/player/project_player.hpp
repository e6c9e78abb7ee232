// project_player: the real-time `ProjectPlayer` built from a project document (lanes with their
// instruments, clips, note events, automation and insert strips; buses; the master) with its
// rendering, transport and live changes; and the records that move players and note lists to the
// audio thread and back.
//
// Threads: a player is built on a worker thread (it may wait there for plug-in loads), then owned
// by one thread at a time: the audio thread (it arrives in a `ProjectUpdate` and leaves in a
// `Retired`, so that it is freed elsewhere) or an offline mix's worker. Rendering and every
// operation marked "rendering thread" allocate, free, lock and wait for nothing.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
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

#include "dsp/dsp.hpp"
#include "effects/effects.hpp"
#include "plugins/audio_calls.hpp"
#include "media/media.hpp"
#include "project/document/project.hpp"
#include "project/player/note_list.hpp"
#include "project/player/player_charge.hpp"
#include "synth/gm.hpp"
#include "synth/synth.hpp"

namespace keldra {
class SoundFont;
}

namespace native_engine::project {

// Which lane takes the live instruments' block and which the monitored input (lane ids; either may
// be absent or name no lane).
struct Routing {
  std::optional<std::string> live_lane;
  std::optional<std::string> monitor_lane;
};

// The lanes', buses' and master's level, pan and send glides, stepped once per frame.
using dsp::Smoother;

// The time constant of a lane's gain glide and of its mute's and solo's fade, in seconds.
inline constexpr double lane_gain_seconds = 0.005;

// A pan as the player applies it: clamped to [-1, 1], NaN the centre, so that a stray NaN cannot
// stick in a smoother. Any thread.
inline float clamp_pan(float pan) noexcept { return std::isnan(pan) ? 0.0f : std::clamp(pan, -1.0f, 1.0f); }

// A clip placed on a lane. The audio is shared with the media library and never changes.
struct ClipPlay {
  std::shared_ptr<const media::ClipAudio> audio;
  double start = 0;   // project time where it begins
  double offset = 0;  // seconds into the audio that sound at `start`
  double end = 0;     // start + max(length, 0)
  float gain = 0;
};

// One processing chain: its work buffers of one block, its effects and its time-ranged gains.
struct Strip {
  static constexpr std::size_t block_frames = 4096;

  std::vector<float> left;   // block_frames zeros
  std::vector<float> right;  // block_frames zeros
  std::vector<effects::Insert> inserts;     // every record that is not a range kind, in order
  std::vector<effects::GainRange> ranges;   // the range records that give an envelope, in order

  // Control side: allocates; a plug-in insert waits for the plug-in layer.
  static Strip build(std::span<const effects::InsertSpec> records, std::uint32_t rate);
};

struct AutomationPoint {
  double time = 0;
  float value = 0;
  bool step = false;  // hold this value until the next point instead of moving linearly

  bool operator==(const AutomationPoint&) const = default;
};

// One automation lane of a lane, resolved to what it drives.
struct Automation {
  struct Volume {
    bool operator==(const Volume&) const = default;
  };
  struct Pan {
    bool operator==(const Pan&) const = default;
  };
  struct Send {
    std::size_t bus = 0;
    bool operator==(const Send&) const = default;
  };
  // A built-in insert's parameter; `insert` counts the lane's non-range inserts.
  struct InsertParam {
    std::size_t insert = 0;
    std::size_t param = 0;  // catalog index
    bool operator==(const InsertParam&) const = default;
  };
  // A plug-in insert's parameter by the plug-in's own number.
  struct PluginParam {
    std::size_t insert = 0;
    std::uint32_t id = 0;
    bool operator==(const PluginParam&) const = default;
  };
  using Target = std::variant<Volume, Pan, Send, InsertParam, PluginParam>;

  std::vector<AutomationPoint> points;  // sorted by time, never empty
  Target target;
  float lo = 0;  // the smaller of the document's min and max
  float hi = 0;

  // The value at project time t before clamping: the first (last) value before (after) the points,
  // a step point's value up to the next point, else linear between neighbours. Any thread.
  float value_at(double t) const noexcept;

  bool operator==(const Automation&) const = default;
};

// The lane's automation lanes that resolve, in document order; the others are left out silently.
// Any thread; allocates.
std::vector<Automation> automation_of(const LaneSpec& lane, const ProjectSpec& project);

// A lane's instrument at run time: the built-in synth, a General MIDI player of the current
// SoundFont, or a plug-in instrument.
class Instrument {
public:
  struct Synth {
    synth::Synth synth;
  };
  struct Gm {
    gm::GmPlayer player;
  };
  struct Native {
    plugins::AudioPlugin plugin;
    std::vector<float> planar;  // 2 * 4096: the plug-in's left run, then its right run
  };
  using Kind = std::variant<Synth, Gm, Native>;

  // Built in place from its alternative: moving a whole `Kind` in would only add a second move.
  template <class Alternative>
  explicit Instrument(Alternative kind) noexcept : kind_(std::in_place_type<Alternative>, std::move(kind)) {}

  // One note event (velocity 0 = note-off), taking effect from the next rendered frame. Rendering
  // thread.
  void note_rt(std::uint8_t pitch, std::uint8_t velocity) noexcept;
  // Renders `frames` frames of interleaved stereo into the first 2 * frames samples of `scratch`
  // (at most 4096 frames), sounding the due ones of `events` (a lane's list from its cursor) each at
  // its own frame: round((time - start) x rate) of the block. The built-in synth renders the block
  // in pieces split there; the General MIDI player too, its synthesizer then starting a note with
  // the first of its own 64-frame blocks after that frame; a plug-in gets the notes with their
  // frames as offsets and renders the block in one call. Events sound in list order, none before an
  // earlier one; a note-off that would end its note on the frame the note began moves one frame
  // on (to the next block's first frame at the block's end), so that every note lasts a frame.
  // Answers how many of `events` it sounded. Rendering thread.
  std::size_t render_rt(std::span<float> scratch, std::size_t frames, std::span<const NoteEvent> events,
                        double start, std::uint32_t rate) noexcept;
  // Silences at once: the synth is hard-reset, a plug-in gets its all-notes-off. Rendering thread.
  void all_notes_off() noexcept;

  // The plug-in of a plug-in instrument, else null; lives as long as the instrument.
  plugins::NativePlugin* native() noexcept;
  // The same plug-in as the rendering thread calls it, else null.
  plugins::AudioPlugin* audio_plugin() noexcept;
  const Kind& kind() const noexcept { return kind_; }

private:
  Kind kind_;
};

// The instrument a lane's record makes, or none: no record, a General MIDI record without a
// SoundFont (or one whose player cannot be made), or a plug-in that cannot be loaded ("[plugins] {}"
// on the error output). An unknown synth preset plays preset 0. Control side; a plug-in load waits
// for the desktop program's main thread.
std::optional<Instrument> instrument_of(const std::optional<InstrumentSpec>& given,
                                        const std::shared_ptr<const keldra::SoundFont>& font, std::uint32_t rate);

// One lane of a player; its index equals the lane's index in the document.
struct LanePlay {
  std::optional<Instrument> instrument;
  std::string id;
  std::vector<ClipPlay> clips;   // the clips whose audio was found, in document order
  NoteList notes;
  Strip strip;
  std::vector<float> send_levels;        // one per project bus, at least 0
  std::vector<Smoother> send_smoothers;  // one per project bus
  std::vector<Automation> automation;
  std::size_t cursor = 0;  // the next event to fire
  float gain = 0;
  float pan = 0;
  bool mute = false;
  bool solo = false;
  Smoother gain_smoother;  // starts at 0, so a new player fades each lane in
  Smoother pan_smoother;
  // Mute and solo, 1 while the lane is heard and 0 while it is not, at the lane's end: after its
  // inserts, so that an insert's own sound (a generator, a reverb's tail) is silenced with it.
  // Before the lane's first block it takes its value at once: the gain's fade-in starts there.
  Smoother heard_smoother;
  bool rendered = false;
};

struct BusPlay {
  Strip strip;
  float return_level = 0;
  Smoother return_smoother;
};

// The plug-in controls of a player's plug-in inserts and instruments, keyed for the pages.
using PluginControls = std::vector<std::pair<std::string, std::shared_ptr<plugins::PluginControl>>>;

// What `replace_notes` hands back to be freed off the rendering thread.
struct NoteSwap {
  NoteList retired;  // the lane's previous list, or the refused new one
  bool replaced = false;           // false: the lane index was out of range and nothing changed
};

// ---- the player ----

class ProjectPlayer {
public:
  static constexpr std::size_t block_frames = Strip::block_frames;
  static constexpr std::size_t control_frames = 128;

  // The player of a document at an output rate. Never fails: unknown clip keys are left out and
  // counted in `missing`, instruments that cannot be made and unresolved automation are left out,
  // routing ids that match no lane give no index. Worker thread; allocates, looks clips up in the
  // library under its locks, and may wait for plug-in loads on the desktop program's main thread.
  static ProjectPlayer build(const ProjectSpec& project, const media::MediaLibrary& media,
                             const std::shared_ptr<const keldra::SoundFont>& font, std::uint32_t rate,
                             const Routing& routing);

  // Renders min(out.size() / channels, 4096) frames of the project starting at project time
  // `start` and ADDS them to the interleaved `out` (channels 0 counts as 1; one channel gets the
  // average of left and right, channels past the second are left alone). Note events fire and
  // clips sound only while `playing`, each event at its own frame of the block (an event on the
  // block's end belongs to the next block); instruments render always. `live` and `monitor` are
  // interleaved stereo blocks routed to the live and monitor lanes. Audio thread (or an offline
  // mix's worker); no allocation, no locks.
  void render(std::span<float> out, std::size_t channels, double start, std::uint32_t rate, float master_volume,
              bool playing, std::optional<std::span<const float>> live = std::nullopt,
              std::optional<std::span<const float>> monitor = std::nullopt) noexcept;

  // Seeks to t: every lane instrument is silenced, its cursor moves to the first event at or after
  // t, and the notes held at t sound again from their attack. Audio thread.
  void start(double t) noexcept;
  // All notes off on every lane instrument. Audio thread.
  void stop() noexcept;
  // A stop that ends the sound with the fade a clear has: every lane's gain glides to silence
  // (effect tails ring on, as after `stop`) while the caller renders on as playing; once every
  // lane is silent, `stop` runs and the lanes glide back to their levels. `start` ends the fade
  // early. Audio thread.
  void stop_rt() noexcept;
  // Whether a stop's fade is still running. Any thread.
  bool stopping() const noexcept { return stopping_; }
  // From now on the master volume glides to silence with the lane gain's time constant, whatever
  // volume `render` is given: a player taken away while it sounds fades as a muted lane does.
  // Audio thread.
  void fade_out_rt(std::uint32_t rate) noexcept;
  // Whether a fading player has gone silent (below -100 dB), so it can be retired. Any thread.
  bool faded() const noexcept { return fading_ && volume.current <= 1e-5f; }
  // Puts `events` in place of the lane's list at position t: notes held at t in the old list but
  // not in the new one end now, notes held in both sound on. Hands back the list to free (the
  // previous one, or `events` itself when the lane index is out of range). Audio thread; moves
  // lists, frees nothing.
  NoteSwap replace_notes(std::size_t lane, NoteList notes, double t) noexcept;
  // Applies live settings to one insert of a lane's, a bus's or the master's chain; out-of-range
  // targets change nothing. Audio thread.
  void set_insert(effects::InsertTarget target, std::size_t insert,
                  const effects::InsertSettings& settings) noexcept;
  // The live (monitor) lane becomes the index when it names a lane, else none. Audio thread.
  void set_live_lane(std::optional<std::size_t> lane) noexcept;
  void set_monitor_lane(std::optional<std::size_t> lane) noexcept;
  // A live note for the live lane's plug-in instrument: true when it went there, false when the
  // caller should play it itself. Audio thread.
  bool live_note(std::uint8_t pitch, std::uint8_t velocity) noexcept;
  // All notes off on the live lane's plug-in instrument, when it has one. Audio thread.
  void live_notes_off() noexcept;
  // The mix commands: a lane's gain, pan, mute and solo as sent; a send or a bus return, at least
  // 0. Indexes out of range change nothing. Audio thread.
  void set_lane_mix(std::size_t lane, float gain, float pan, bool mute, bool solo) noexcept;
  void set_send(std::size_t lane, std::size_t bus, float level) noexcept;
  void set_bus_return(std::size_t bus, float level) noexcept;

  // Brings a built player's live mix to a later state of the document it was built from, one
  // with the same lanes, buses and insert chains: the lanes' gain, pan, mute, solo and sends, the
  // bus returns, every insert's settings and the live and monitor lanes. A mix change made while
  // the player was being built reaches it this way. Control side, before the player goes to the
  // audio thread.
  void apply_mix(const ProjectSpec& project, const Routing& routing);

  // Every plug-in insert's control (lanes, then buses, then the master, each chain in order) keyed
  // by the insert id, then every plug-in instrument's keyed "instrument:" + the lane id. Call on a
  // freshly built player, before it goes to the audio thread.
  PluginControls plugin_controls();

  ProjectPlayer(ProjectPlayer&&) noexcept = default;
  ProjectPlayer& operator=(ProjectPlayer&&) noexcept = default;
  ProjectPlayer(const ProjectPlayer&) = delete;
  ProjectPlayer& operator=(const ProjectPlayer&) = delete;

  // First, so it ends last: the bytes stay counted until everything below is freed.
  PlayerCharge charge;
  std::optional<std::size_t> live_lane;
  std::optional<std::size_t> monitor_lane;
  std::vector<LanePlay> lanes;
  std::vector<BusPlay> buses;
  Strip master;
  std::vector<float> scratch;  // 2 * 4096: one instrument block of interleaved stereo
  std::vector<double> frame_offsets;  // 4096: k / rate for each frame k of the block being rendered
  std::size_t missing = 0;     // clips whose audio was not in the library at build time
  std::uint32_t layout = 0;    // the layout of the project it was built for (see the lane commands)
  Smoother volume;             // master volume

private:
  ProjectPlayer() = default;
  bool fading_ = false;  // `fade_out_rt` was called: the master volume's target stays 0
  bool stopping_ = false;  // `stop_rt` was called and the lanes have not gone silent yet
  void render_lane_rt(std::size_t index, std::size_t frames, double start, std::uint32_t rate, bool any_solo,
                      bool playing, std::optional<std::span<const float>> live,
                      std::optional<std::span<const float>> monitor) noexcept;
  void render_master_rt(std::span<float> out, std::size_t channels, std::size_t frames, double start,
                        std::uint32_t rate, float master_volume) noexcept;
};

// ---- moving players and note lists to the audio thread and back ----

// An item of the update ring (built off the audio thread, taken by the render callback).
struct ProjectUpdate {
  struct Player {
    std::unique_ptr<ProjectPlayer> player;  // replaces the current player
  };
  struct Notes {
    NoteList notes;         // the lane's new list
    std::size_t lane = 0;           // the lane's index in the document
  };
  // A new SoundFont: the live General MIDI player built from it for `rate` (none when it could
  // not be made) and the bank itself, both replacing the audio state's; a player for another rate
  // than the output's is not taken (`AudioState::install_font`).
  struct Gm {
    std::unique_ptr<gm::GmPlayer> player;
    std::shared_ptr<const keldra::SoundFont> font;
    std::uint32_t rate = 0;
  };
  std::variant<Player, Notes, Gm> kind;
};

// An item of the retired ring: what the audio thread let go, to be freed by the ring's reader.
struct Retired {
  struct Player {
    std::unique_ptr<ProjectPlayer> player;  // replaced or cleared
  };
  struct Notes {
    NoteList notes;  // replaced, refused, or found no player
  };
  struct Gm {
    std::unique_ptr<gm::GmPlayer> player;      // the live General MIDI player it replaced
    std::shared_ptr<const keldra::SoundFont> font;  // and its bank, possibly the last reference
  };
  std::variant<Player, Notes, Gm> kind;
};

}  // namespace native_engine::project
