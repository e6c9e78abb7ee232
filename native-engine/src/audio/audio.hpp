// audio: the audio host and what the render callback owns.
//
// `AudioState` is everything the render callback owns (ring ends to and from the server, the live
// instruments, the installed player, the transport and mix values), behind one lock that the
// callback only try-locks. The audio host thread ("audio-host", `spawn_host`) alone opens and closes
// the output and the input: it serves `HostRequest`s in order, answers none, writes what it opened
// into `EngineInfo`, sends its failure texts over `host_errors` and moves the hello generation
// after every request. `SoundSource` and `HeardClock` are the small records that the rest of the
// engine reads: the SoundFont with the output rate, and the project time heard at the output.
//
// Threads: the host thread, the output thread (render callback), and any control thread for the
// shared records; each record has its own lock, the process-wide cells are atomics.
//
// The host opens the output through the engine's own back ends where the platform has endpoints
// for them (device/backends), else through the audio device layer (audio_device.hpp); its steps
// live in audio_host.hpp. Input requests are taken and served as no change until the capture side exists.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "device/engine_info.hpp"
#include "device/frame_clock.hpp"
#include "device/heard_clock.hpp"
#include "input/stereo_frame.hpp"
#include "synth/gm.hpp"
#include "base/guarded.hpp"
#include "audio/meter.hpp"
#include "device/midi_events.hpp"
#include "project/player/project_player.hpp"
#include "base/spsc_ring.hpp"
#include "synth/synth.hpp"

namespace native_engine::input {
struct InputHub;
}

namespace native_engine::audio {

// One record the render callback pushes into the report ring.
struct AudioReport {
  std::uint8_t kind = 0;  // 0: audio status (one per callback); 1: the latency of a device note-on
  std::uint8_t voices = 0;
  bool late = false;
  bool playing = false;
  float value = 0;           // kind 0: render load; kind 1: the note's latency in ms
  float latency_ms = 0;      // kind 0: the output delay in ms
  double position = 0;       // project seconds
};

// Buffers in which the render callback could not lock its state; `publish` swaps it with 0.
inline std::atomic<std::uint64_t> LOCK_MISSES{0};
// Milliseconds since the engine's clock start at the latest callback.
inline std::atomic<std::uint64_t> LAST_CALLBACK_MS{0};
// The open output follows the system default (the desktop shell's device list reads it).
inline std::atomic<bool> FOLLOWS_DEFAULT_OUTPUT{true};


// Whether an output request that asks for the output already open opens it again.
enum class Reopen { when_changed, always };

struct HostRequest {
  struct OpenOutput {
    std::optional<std::string> device;  // none: the system default output
    std::uint32_t frames = 0;
    Reopen reopen = Reopen::when_changed;  // `always`: the tray's "Restart audio"
    bool operator==(const OpenOutput&) const = default;
  };
  struct OpenInput {
    std::optional<std::string> device;  // none: the system default input
    bool operator==(const OpenInput&) const = default;
  };
  struct CloseInput {
    bool operator==(const CloseInput&) const = default;
  };
  std::variant<OpenOutput, OpenInput, CloseInput> kind;
  bool operator==(const HostRequest&) const = default;
};

// The current SoundFont and the output's sample rate, read together by project builds and mixes.
class SoundSource {
public:
  struct Sound {
    std::shared_ptr<const keldra::SoundFont> font;
    std::uint32_t rate = 48000;
  };
  // Both under the lock; none and 48000 when the lock is marked broken.
  Sound get();

  Guarded<Sound> current;
};

// Players and note lists that the render callback let go while the retired ring was full, kept
// in place (never freed on the audio thread) until the ring has room again. While it fills up the
// callback takes no more updates, so what it holds stays bounded.
class RetiredBacklog {
public:
  static constexpr std::size_t capacity = 16;

  // Audio thread: into the ring when nothing older waits and the ring has room, else kept. The
  // caller makes sure there is `room()`. Past the capacity a player is leaked (its memory and
  // plug-ins stay for the program's life: freeing it here could wait), while a note list or a
  // General MIDI item is freed in place, as the lesser harm; the callers' room check keeps this
  // from happening at all.
  void retire(RingProducer<project::Retired>& ring, project::Retired item) noexcept;
  // Audio thread: moves the kept items into the ring, oldest first, while it takes them.
  void flush(RingProducer<project::Retired>& ring) noexcept;
  // Never on the audio thread: hands over what it keeps, oldest first, for the caller to free
  // once it has let go of the audio state's lock.
  void take_kept(std::vector<project::Retired>& into);
  std::size_t size() const noexcept { return count_; }
  std::size_t room() const noexcept { return capacity - count_; }

private:
  std::array<std::optional<project::Retired>, capacity> items_{};
  std::size_t count_ = 0;
};

// Everything the render callback owns; lives behind one lock for the program's life.
class AudioState {
public:
  AudioState(RingConsumer<synth::Command> commands, RingProducer<AudioReport> reports,
             RingConsumer<project::ProjectUpdate> updates, RingProducer<project::Retired> retired);
  AudioState(const AudioState&) = delete;
  AudioState& operator=(const AudioState&) = delete;

  // Called under the lock by whoever just opened an output at `rate` (never the audio thread).
  // What waits in the update ring is taken first, so that the live player is rebuilt from the
  // newest bank: a player queued for the old rate would never play. What the full retired ring
  // could not take (players with their plug-ins, note lists, the replaced General MIDI player) is
  // handed back, to be freed by the caller after it let go of the lock.
  [[nodiscard]] std::vector<project::Retired> prepare_for(std::uint32_t rate);
  // Takes a bank handed over with its live General MIDI player: the bank always, the player only
  // when it was built for the current rate (one for another rate never plays; whoever built it
  // builds one for the new rate, or an output open rebuilds the live player). What it displaces
  // is left in `bank`, to be retired or freed by the caller. The audio thread's step for an update
  // of the ring, or the SoundFont service's under the lock when the ring stays full. Never fails,
  // allocates or frees.
  void install_font(project::ProjectUpdate::Gm& bank) noexcept;
  // Rebuilds the General MIDI player from `font` and `rate`, under the lock and off the audio
  // thread; a player that cannot be made (a rate it refuses, no memory left) is a line on standard
  // error and no player.
  void rebuild_gm();
  // Silences every live instrument at once.
  void all_notes_off();

  std::unique_ptr<gm::GmPlayer> gm;
  std::shared_ptr<const keldra::SoundFont> font;
  std::vector<midi::MidiInputQueue> midi_inputs;
  RingConsumer<synth::Command> commands;
  RingProducer<AudioReport> reports;
  std::unique_ptr<project::ProjectPlayer> player;
  // A player taken away while it sounded (cleared, or replaced by a rebuilt one that fades in over
  // it), fading out before it is retired, rendered on from where it was left.
  struct FadingPlayer {
    std::unique_ptr<project::ProjectPlayer> player;
    double position = 0;
    bool plays = false;
  };
  static constexpr std::size_t fading_slots = 4;
  std::array<FadingPlayer, fading_slots> fading{};
  std::size_t fading_count() const noexcept;
  // Where a stopped player's fade-out plays on from (the transport's position stays where it stopped).
  double stop_position = 0;
  RingConsumer<project::ProjectUpdate> updates;
  RingProducer<project::Retired> retired;
  RetiredBacklog retired_backlog;  // what the full retired ring could not take yet
  std::vector<float> live_buffer;  // 8192 zeros
  std::optional<RingConsumer<input::StereoFrame>> monitor;
  std::vector<float> monitor_buffer;  // 8192 zeros
  std::shared_ptr<HeardClock> clock;
  // When each rendered buffer is heard, by the frames the output has rendered since it opened.
  FrameClock heard_frames;
  meter::MeterTap tap;
  std::shared_ptr<meter::OutputMeter> meter;
  std::shared_ptr<SoundSource> sound;
  std::array<std::array<std::uint8_t, 3>, 32> deferred{};
  std::uint64_t deferred_len = 0;
  synth::Synth synth;  // 48 voices, preset 0, 48000 Hz, volume 0.8
  std::optional<std::chrono::steady_clock::time_point> last_callback;
  double position = 0;
  std::uint32_t rate = 48000;
  std::uint32_t callbacks = 0;
  float master = 1.0f;
  bool use_gm = false;
  std::uint8_t gm_program = 0;
  std::uint16_t gm_bank = 0;
  bool midi_through = true;
  bool playing = false;

private:
  AudioState(RingConsumer<synth::Command> commands, RingProducer<AudioReport> reports,
             RingConsumer<project::ProjectUpdate> updates, RingProducer<project::Retired> retired,
             std::pair<meter::MeterTap, std::shared_ptr<meter::OutputMeter>> meters);
};

// The output thread's call, once per buffer: fills the interleaved `out` (whole frames of
// `channels` channels at `rate`) with everything the engine plays. `output_delay` is the time from
// this call until the buffer's first frame is heard. Try-locks the state; a busy or broken lock
// gives silence and counts a lock miss. Never waits, allocates or frees.
void render_buffer(Guarded<AudioState>& state, std::span<float> out, std::chrono::nanoseconds output_delay,
                   std::uint32_t channels, std::uint32_t rate) noexcept;

// Told of every request the audio host serves, on the host thread, just before it is served (an
// output request that a newer one waiting behind it replaced is not served). Must not block long:
// the host waits for it. The program passes none; tests pass one to see what the host was asked.
class RequestWatch {
public:
  virtual ~RequestWatch() = default;
  virtual void serving(const HostRequest& request) = 0;
};

// Starts "audio-host" and returns the sender of its requests. Ends the program when the thread
// cannot be created. `exclusive_preference` (read at every output request) matters only where the
// platform has endpoints for the engine's own back ends; `watch` (none: nobody) is told of every
// request served.
Sender<HostRequest> spawn_host(std::shared_ptr<Guarded<AudioState>> audio, std::shared_ptr<Guarded<EngineInfo>> info,
                               std::shared_ptr<input::InputHub> input,
                               std::shared_ptr<std::atomic<std::uint64_t>> hello_generation,
                               Sender<std::string> host_errors, std::function<bool()> exclusive_preference = {},
                               std::shared_ptr<RequestWatch> watch = nullptr);

// The name of the system default output as the device layer shows it; none without one.
std::optional<std::string> default_output_name();
// Names of all devices that support output, in the layer's order; empty when it cannot list them.
std::vector<std::string> output_device_names();

}  // namespace native_engine::audio
