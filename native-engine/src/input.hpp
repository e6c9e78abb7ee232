// input: the audio input and its recordings. `InputHub` is the input state that the server (`Shared.input`), the audio
// host and the take writer share: the preferred device, the pages that hold the input, what the
// open input is, the reading ends of its capture rings, the take being recorded, and the flags and
// peak cells that the capture callback shares. The capture stream itself is opened and closed by
// the audio host thread. `wav_24` writes a finished take (or a mix) as a WAV file in memory.
//
// Threads: any; each field has its own lock, the flags and peak cells are atomics.
//
// Until the device layer is connected no capture device is listed and no input opens.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "guarded.hpp"
#include "spsc_ring.hpp"

namespace native_engine::input {

// What the open input is.
struct InputInfo {
  std::string name;                  // the device name
  std::vector<std::string> devices;  // the capture devices when it was opened
  std::uint32_t sample_rate = 0;
  float latency_ms = 0;
  std::uint16_t channels = 0;
};

// Frames captured since arming before one buffer, and when that buffer's first frame was captured.
struct CaptureMark {
  std::uint64_t frames_before = 0;
  std::chrono::steady_clock::time_point captured_at{};
};

// The reading ends of the record ring (interleaved stereo) and of the capture-mark ring.
struct CaptureEnds {
  RingConsumer<float> record;
  RingConsumer<CaptureMark> marks;
  // Discards every pending mark and sample.
  void clear();
};

// A finished recording, or any interleaved stereo mix placed on the project timeline.
struct Take {
  std::string name;            // the lane id
  std::vector<float> samples;  // interleaved stereo
  double start = 0;            // project seconds, never negative
  std::uint32_t rate = 0;
};

// The take as a 24-bit PCM WAV image: a 44-byte header (PCM, 2 channels, the take's rate, 24 bits),
// then each sample clamped to -1..1 (NaN as 0), scaled by 8388607, rounded half away from zero and
// written in 3 bytes, low byte first; a last odd sample is left out. Any thread; allocates. The
// header's sizes are 32-bit: callers keep the image below 4 GiB (the offline mix refuses longer).
std::vector<std::uint8_t> wav_24(const Take& take);

// The take being recorded.
struct TakeWriter {
  std::optional<double> start;  // project seconds, fixed once
  std::string name;             // the lane id
  std::vector<float> samples;   // interleaved stereo
  std::uint32_t rate = 0;
  bool free = false;            // anchored at project time 0
};

struct InputHub {
  // Shared with the capture callback: a take is recording.
  std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(false);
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
// Never waits or allocates.
void pull_monitor(RingConsumer<float>& ring, std::span<float> out) noexcept;

// The names of the capture devices, in the device layer's order; empty when it cannot list them.
std::vector<std::string> input_device_names();

}  // namespace native_engine::input
