// input: the audio input and its recordings. `InputHub` is the input state that the server (`Shared.input`), the audio
// host and the take writer share: the preferred device, the pages that hold the input, what the
// open input is, the reading ends of its capture rings, the take being recorded, and the flags and
// peak cells that the capture callback shares. The capture stream itself is opened and closed by
// the audio host thread (`input::open`, `audio::close_input`).
//
// Flow: capture thread --`capture_rt`--> monitor ring --`pull_monitor`--> render callback, and,
// while armed, --> record ring + mark ring --`TakeWriter::drain`--> the take --`finish`,
// `wav_24`--> a WAV file in memory.
//
// Threads: any; each field of the hub has its own lock, the flags and peak cells are atomics. The
// capture callback and `pull_monitor` take no lock and never wait or allocate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "base/spsc_ring.hpp"
#include "device/frame_clock.hpp"
#include "input/stereo_frame.hpp"
#include "media/wav.hpp"

namespace native_engine::audio {
class HeardClock;
class DeviceLayer;
class LayerStream;
struct LayerDevice;
}

namespace native_engine::input {

inline constexpr std::size_t monitor_ring_frames = 4096;    // 8192 samples
inline constexpr std::size_t record_ring_frames = 262144;   // 524288 samples
inline constexpr std::size_t mark_ring_marks = 4096;
// The most samples a take holds: past it the 24-bit WAV's 32-bit RIFF size would overflow.
inline constexpr std::size_t largest_take_samples = ((0xFFFFFFFFull - 36) / 3) & ~std::size_t{1};

// What the open input is.
struct InputInfo {
  std::string name;                  // the device name
  std::vector<std::string> devices;  // the capture devices when it was opened
  std::uint32_t sample_rate = 0;
  float latency_ms = 0;
  std::uint16_t channels = 0;
};

// One recorded buffer: the frames captured since arming before it, when its first frame was
// captured, how many frames it put into the record ring (they are there once the mark is), and how
// many frames just before it were dropped because the rings had no room for their buffers.
struct CaptureMark {
  std::uint64_t frames_before = 0;
  std::chrono::steady_clock::time_point captured_at{};
  std::uint64_t frames = 0;
  std::uint64_t lost_before = 0;
};

// What the capture callback tells the take's side outside the rings.
struct CaptureProgress {
  // The callback is inside a buffer: raised before it reads the armed flag, lowered when the
  // buffer is in the rings, so the take's end can wait for a buffer that still saw it armed
  // instead of guessing how long that takes.
  std::atomic<bool> writing{false};
  // Frames of this arming dropped because the rings were full, also those no later mark tells of.
  std::atomic<std::uint64_t> dropped{0};
};

// The reading ends of the record ring and of the capture-mark ring.
struct CaptureEnds {
  RingConsumer<StereoFrame> record;
  RingConsumer<CaptureMark> marks;
  std::shared_ptr<CaptureProgress> progress = std::make_shared<CaptureProgress>();
  // Discards every pending mark and sample.
  void clear();
};

using media::Take;

// The take being recorded. Control side only (the take-writer thread and whoever ends the take),
// under `InputHub.writer`.
struct TakeWriter {
  std::optional<double> start;  // project seconds, fixed once
  std::string name;             // the lane id
  std::vector<float> samples;   // interleaved stereo
  std::uint32_t rate = 0;
  bool free = false;            // anchored at project time 0
  bool full = false;            // reached `largest_take_samples`; later samples are dropped
  std::uint64_t lost = 0;       // frames the capture could not hand over, kept as silence
  // When the take was armed and stopped. A source may hand its frames over long after it captured
  // them, so the take holds what was captured between the two, not what arrived between them.
  std::optional<std::chrono::steady_clock::time_point> armed_at, stopped_at;
  std::optional<std::uint64_t> first_frame;  // frames captured before `armed_at`, once known
  std::optional<std::uint64_t> end_frame;    // frames captured before `stopped_at`, once known
  std::chrono::nanoseconds longest_lag{0};   // the longest a buffer took from capture to the writer

  // A writer for the lane with room for a minute of stereo; a free take starts at 0. Allocates.
  static TakeWriter create(std::string name, std::uint32_t rate, bool free);
  // Moves what the rings hold into the take, buffer by buffer as the marks tell: fixes the start
  // from the first mark the heard clock can place (it takes the clock's lock), then appends the
  // buffer's frames. Frames the capture had to drop become as much silence, with a log line that
  // says how many and where, so what follows stays in place. A take that reaches `limit` samples
  // stops growing there, with one log line, so its WAV stays valid.
  void drain(CaptureEnds& ends, audio::HeardClock& clock, std::size_t limit = largest_take_samples);
  // After the last drain of a take whose capture has seen it disarmed: the frames of `dropped_total`
  // no mark told of were lost at its end; they are reported and kept as silence the same way.
  void settle(std::uint64_t dropped_total, std::size_t limit = largest_take_samples);
  // Whether every frame captured before `stopped_at` has come (always, without a stop instant).
  bool has_all_frames() const { return !stopped_at || end_frame.has_value(); }
  // The take, with whatever was captured before it was armed or after it was stopped and whatever
  // lies before project time 0 cut off; none when no start was fixed or no frame is left.
  std::optional<Take> finish() &&;
};

// The capture callback's own state: the writing ends of the three rings and the cells it shares.
// Owned by the capture stream; used only on the capture thread.
struct InputTaps {
  RingProducer<StereoFrame> monitor;
  RingProducer<StereoFrame> record;
  RingProducer<CaptureMark> marks;
  std::shared_ptr<std::atomic<std::uint64_t>> armed;
  std::shared_ptr<std::atomic<std::uint32_t>> stats_peak;
  std::shared_ptr<std::atomic<std::uint32_t>> shell_peak;
  std::shared_ptr<CaptureProgress> progress;
  std::uint64_t recorded = 0;  // frames captured since the take was armed
  std::uint64_t counting = 0;  // the arming whose frames `recorded` counts; 0 while disarmed
  std::uint64_t lost = 0;      // frames dropped since the last mark that went into the ring
  // Places each buffer by the frames the stream has captured, not by the callback's moment.
  audio::FrameClock placing;
};

// What `taps` makes: the callback's side and the two reading sides.
struct Tapped {
  InputTaps taps;
  RingConsumer<StereoFrame> monitor;  // for the render callback
  CaptureEnds ends;             // for the take writer
};

// Makes the monitor, record and mark rings around the hub's shared flag and peak cells. Control
// side; allocates the rings (about 2 MB).
Tapped taps(std::shared_ptr<std::atomic<std::uint64_t>> armed, std::shared_ptr<std::atomic<std::uint32_t>> stats_peak,
            std::shared_ptr<std::atomic<std::uint32_t>> shell_peak);

// One buffer from the capture device as the layer hands it over.
struct CaptureBuffer {
  std::span<const float> samples;  // interleaved, whole frames of `channels`
  std::uint16_t channels = 0;
  std::chrono::steady_clock::time_point now{};  // when the callback was entered
  std::chrono::nanoseconds delay{};              // callback instant minus the first frame's capture
  std::uint32_t rate = 0;  // the stream's frames per second; 0: the buffer is placed by `now` alone
};

// Capture thread, for every buffer: stores the input latency in `latency_ms`, copies channels 0
// and 1 (a mono device's one channel to both) into the monitor ring and, while armed, into the
// record ring with one mark, and raises both peak cells. The mark's capture moment comes from the
// frames the stream has captured (`FrameClock`) when the rate is known. A full monitor ring drops
// the frame; a record or mark ring without room for the whole buffer drops the buffer, counted
// and told by the next mark. Never waits, allocates or frees.
void capture_rt(InputTaps& taps, const CaptureBuffer& buffer, std::atomic<float>& latency_ms) noexcept;

struct InputHub {
  // Shared with the capture callback: the arming number of the take recording, 0 for none. Each
  // take gets a new one, so the callback restarts its frame count for it even when it saw no
  // buffer while disarmed between two takes.
  std::shared_ptr<std::atomic<std::uint64_t>> armed = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Input peaks as float bits: the first for `publish`, the second for the desktop shell.
  std::shared_ptr<std::atomic<std::uint32_t>> stats_peak = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> shell_peak = std::make_shared<std::atomic<std::uint32_t>>(0);
  Guarded<std::optional<std::string>> preferred;  // none: the system default input
  Guarded<std::set<std::uint64_t>> holders;       // pages that hold the input open
  Guarded<std::optional<CaptureEnds>> ends;       // present while an input is open
  Guarded<std::optional<InputInfo>> info;         // present exactly while an input is open
  Guarded<std::vector<std::string>> devices;      // capture device names
  Guarded<std::optional<TakeWriter>> writer;      // the take being recorded
  std::atomic<bool> testing{false};               // the desktop shell's input test is on
};

// Render callback: fills `out` (interleaved stereo) from the monitor ring, zeros where it runs dry.
// First drops the oldest frames beyond max(1024, frames of `out`), so monitoring delay stays
// bounded when the input runs ahead of the output. Never waits or allocates.
void pull_monitor(RingConsumer<StereoFrame>& ring, std::span<float> out) noexcept;

// The names of the capture devices, in the device layer's order; empty when it cannot list them.
std::vector<std::string> input_device_names();
// The names of the devices in `listed` that support capture, in its order.
std::vector<std::string> capture_names(const std::vector<audio::LayerDevice>& listed);

// A running capture stream and what it is.
struct OpenedInput {
  std::unique_ptr<audio::LayerStream> stream;
  InputInfo info;
};

// Audio host thread: opens the capture device named `device` (none: the layer's default input)
// with a fixed buffer of `frames` (clamped into the device's range when it has one), the device's
// own channels and rate; its capture callback owns `taps`. Waits 20 ms for the first buffers to
// measure the latency. The failure text otherwise; nothing stays open then.
std::expected<OpenedInput, std::string> open(audio::DeviceLayer& layer, const std::optional<std::string>& device,
                                             std::uint32_t frames, InputTaps taps);

}  // namespace native_engine::input
