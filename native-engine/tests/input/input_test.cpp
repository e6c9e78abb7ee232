#include "input/input.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "audio/audio.hpp"
#include "support/alloc_guard.hpp"

namespace input = native_engine::input;
namespace media = native_engine::media;

namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint16_t u16_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

}  // namespace

TEST(Wav24, WritesTheHeaderOfA24BitStereoFile) {
  const auto bytes = media::wav_24(media::Take{"lane", {0.0f, 0.0f, 0.0f, 0.0f}, 1.5, 44100});
  ASSERT_EQ(bytes.size(), 56u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(u32_at(bytes, 4), 48u);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(bytes, 16), 16u);
  EXPECT_EQ(u16_at(bytes, 20), 1u);  // PCM
  EXPECT_EQ(u16_at(bytes, 22), 2u);  // channels
  EXPECT_EQ(u32_at(bytes, 24), 44100u);
  EXPECT_EQ(u32_at(bytes, 28), 44100u * 6);
  EXPECT_EQ(u16_at(bytes, 32), 6u);
  EXPECT_EQ(u16_at(bytes, 34), 24u);
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  EXPECT_EQ(u32_at(bytes, 40), 12u);

  const auto empty = media::wav_24(media::Take{"", {}, 0, 48000});
  EXPECT_EQ(empty.size(), 44u);
  EXPECT_EQ(u32_at(empty, 4), 36u);
  EXPECT_EQ(u32_at(empty, 40), 0u);
}

TEST(Wav24, ClampsScalesAndRoundsEachSample) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float sample;
    std::uint8_t low, middle, high;
  } cases[] = {
      {1.0f, 0xFF, 0xFF, 0x7F},
      {-1.0f, 0x01, 0x00, 0x80},
      {0.5f, 0x00, 0x00, 0x40},
      {-0.5f, 0x00, 0x00, 0xC0},
      {7.0f, 0xFF, 0xFF, 0x7F},
      {-7.0f, 0x01, 0x00, 0x80},
      {nan, 0x00, 0x00, 0x00},
      {0.0f, 0x00, 0x00, 0x00},
      {1.0f / 8388607.0f, 0x01, 0x00, 0x00},
      {-std::numeric_limits<float>::infinity(), 0x01, 0x00, 0x80},
  };
  for (const Case& c : cases) {
    const auto bytes = media::wav_24(media::Take{"", {c.sample, 0.0f}, 0, 48000});
    ASSERT_EQ(bytes.size(), 50u);
    EXPECT_EQ(bytes[44], c.low) << c.sample;
    EXPECT_EQ(bytes[45], c.middle) << c.sample;
    EXPECT_EQ(bytes[46], c.high) << c.sample;
  }
}

TEST(Wav24, LeavesOutAnOddLastSample) {
  const auto bytes = media::wav_24(media::Take{"", {0.5f, 0.5f, 0.5f}, 0, 48000});
  EXPECT_EQ(bytes.size(), 44u + 6);
  EXPECT_EQ(u32_at(bytes, 40), 6u);
}

// ---- capture ----

namespace {

using Clock = std::chrono::steady_clock;

// The callback's side and both reading sides of a fresh set of rings.
struct Capture {
  std::shared_ptr<std::atomic<std::uint64_t>> armed = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> stats_peak = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> shell_peak = std::make_shared<std::atomic<std::uint32_t>>(0);
  input::Tapped rings = input::taps(armed, stats_peak, shell_peak);
  std::atomic<float> latency{0};

  void feed(const std::vector<float>& samples, std::uint16_t channels, Clock::time_point now = Clock::now(),
            std::chrono::nanoseconds delay = {}) {
    const input::CaptureBuffer buffer{samples, channels, now, delay};
    test_support::AllocGuard guard;
    input::capture_rt(rings.taps, buffer, latency);
  }
};

template <class T>
std::vector<T> drain_ring(native_engine::RingConsumer<T>& ring) {
  std::vector<T> items;
  while (auto item = ring.try_pop()) items.push_back(*item);
  return items;
}

// A frame ring's contents as interleaved stereo samples.
template <class Ring>
std::vector<float> samples_of(Ring& ring) {
  std::vector<float> samples;
  while (auto frame = ring.try_pop()) samples.insert(samples.end(), {frame->left, frame->right});
  return samples;
}

float peak_of(const std::atomic<std::uint32_t>& cell) { return std::bit_cast<float>(cell.load()); }

}  // namespace

TEST(InputCapture, TapsMakeRingsOfTheirSizes) {
  Capture capture;
  // Stereo frames: 8192 and 524288 samples.
  EXPECT_EQ(capture.rings.taps.monitor.capacity(), 4096u);
  EXPECT_EQ(capture.rings.taps.record.capacity(), 262144u);
  EXPECT_EQ(capture.rings.taps.marks.capacity(), 4096u);
  EXPECT_EQ(capture.rings.monitor.capacity(), 4096u);
  EXPECT_EQ(capture.rings.ends.record.capacity(), 262144u);
  EXPECT_EQ(capture.rings.ends.marks.capacity(), 4096u);
}

TEST(InputCapture, TakesTheFirstTwoChannelsAsStereo) {
  struct Case {
    const char* what;
    std::uint16_t channels;
    std::vector<float> buffer;
    std::vector<float> stereo;
    float peak;
  } cases[] = {
      {"mono", 1, {0.25f, -0.5f}, {0.25f, 0.25f, -0.5f, -0.5f}, 0.5f},
      {"stereo", 2, {0.1f, -0.2f, 0.3f, 0.4f}, {0.1f, -0.2f, 0.3f, 0.4f}, 0.4f},
      {"four channels", 4, {0.1f, 0.2f, 0.9f, -0.9f, 0.3f, -0.4f, 0.9f, 0.9f}, {0.1f, 0.2f, 0.3f, -0.4f}, 0.4f},
      {"empty", 2, {}, {}, 0.0f},
  };
  for (const Case& c : cases) {
    for (const bool armed : {false, true}) {
      Capture capture;
      capture.armed->store(armed);
      capture.feed(c.buffer, c.channels);
      EXPECT_EQ(samples_of(capture.rings.monitor), c.stereo) << c.what;
      EXPECT_EQ(samples_of(capture.rings.ends.record), armed ? c.stereo : std::vector<float>{}) << c.what;
      EXPECT_EQ(drain_ring(capture.rings.ends.marks).size(), armed ? 1u : 0u) << c.what;
      EXPECT_EQ(peak_of(*capture.stats_peak), c.peak) << c.what;
      EXPECT_EQ(peak_of(*capture.shell_peak), c.peak) << c.what;
    }
  }
}

TEST(InputCapture, PeakCellsOnlyRiseAndIgnoreNaN) {
  Capture capture;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  capture.feed({nan, -0.75f, 0.5f, nan}, 2);
  EXPECT_EQ(peak_of(*capture.stats_peak), 0.75f);
  capture.feed({0.1f, 0.1f}, 2);  // a quieter buffer leaves the peak as it was
  EXPECT_EQ(peak_of(*capture.stats_peak), 0.75f);
  capture.shell_peak->store(0);  // the shell took its reading
  capture.feed({0.2f, 0.1f}, 2);
  EXPECT_EQ(peak_of(*capture.shell_peak), 0.2f);
  EXPECT_EQ(peak_of(*capture.stats_peak), 0.75f);
}

TEST(InputCapture, MarksCountTheFramesSinceArming) {
  Capture capture;
  const std::vector<float> buffer(2 * 64, 0.0f);  // 64 stereo frames
  const auto t0 = Clock::now();
  capture.feed(buffer, 2, t0);  // before arming: monitored only
  capture.armed->store(true);
  capture.feed(buffer, 2, t0 + std::chrono::milliseconds(10), std::chrono::microseconds(2500));
  capture.feed(buffer, 2, t0 + std::chrono::milliseconds(20), std::chrono::microseconds(2500));
  capture.armed->store(false);
  capture.feed(buffer, 2, t0 + std::chrono::milliseconds(30));
  capture.armed->store(true);
  capture.feed(buffer, 2, t0 + std::chrono::milliseconds(40));

  const auto marks = drain_ring(capture.rings.ends.marks);
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[0].frames_before, 0u);
  EXPECT_EQ(marks[1].frames_before, 64u);
  EXPECT_EQ(marks[2].frames_before, 0u);  // armed again: the count starts over
  // The capture instant is the callback's minus the device's delay.
  EXPECT_EQ(marks[0].captured_at, t0 + std::chrono::milliseconds(10) - std::chrono::microseconds(2500));
  EXPECT_EQ(marks[2].captured_at, t0 + std::chrono::milliseconds(40));
  EXPECT_EQ(capture.latency.load(), 0.0f);
  EXPECT_EQ(samples_of(capture.rings.ends.record).size(), 3u * 128);
  EXPECT_EQ(samples_of(capture.rings.monitor).size(), 5u * 128);
}

// Two takes can follow each other with no buffer captured between them: the new arming number
// alone starts the count over.
TEST(InputCapture, ANewTakeCountsFromItsOwnFirstBufferWithoutADisarmedOneBetween) {
  Capture capture;
  const std::vector<float> buffer(2 * 64, 0.0f);
  capture.armed->store(1);
  capture.feed(buffer, 2);
  capture.feed(buffer, 2);
  capture.armed->store(2);  // the next take, armed before another buffer came
  capture.feed(buffer, 2);
  capture.feed(buffer, 2);
  const auto marks = drain_ring(capture.rings.ends.marks);
  ASSERT_EQ(marks.size(), 4u);
  EXPECT_EQ(marks[1].frames_before, 64u);
  EXPECT_EQ(marks[2].frames_before, 0u);
  EXPECT_EQ(marks[3].frames_before, 64u);
}

TEST(InputCapture, StoresTheLatencyOfEachBuffer) {
  Capture capture;
  capture.feed({0.0f, 0.0f}, 2, Clock::now(), std::chrono::microseconds(5300));
  EXPECT_NEAR(capture.latency.load(), 5.3f, 1e-4);
}

TEST(InputCapture, AFullRingDropsWholeFramesAndTheCountGoesOn) {
  Capture capture;
  capture.armed->store(true);
  for (std::size_t i = 0; i < 4096; ++i) capture.rings.taps.monitor.try_push(input::StereoFrame{});
  for (std::size_t i = 0; i < 262144; ++i) capture.rings.taps.record.try_push(input::StereoFrame{});
  for (std::size_t i = 0; i < 4096; ++i) capture.rings.taps.marks.try_push(input::CaptureMark{});
  capture.feed({0.5f, 0.5f, 0.5f, 0.5f}, 2);
  EXPECT_EQ(capture.rings.monitor.size(), 4096u);
  EXPECT_EQ(capture.rings.ends.record.size(), 262144u);
  EXPECT_EQ(capture.rings.ends.marks.size(), 4096u);
  EXPECT_EQ(capture.rings.taps.recorded, 2u);  // frames the ring had no room for still count
  EXPECT_EQ(peak_of(*capture.stats_peak), 0.5f);
}

TEST(InputCapture, ClearingTheEndsEmptiesBothRings) {
  Capture capture;
  capture.armed->store(true);
  capture.feed({0.1f, 0.2f, 0.3f, 0.4f}, 2);
  capture.feed({0.1f, 0.2f}, 2);
  capture.rings.ends.clear();
  EXPECT_EQ(capture.rings.ends.record.size(), 0u);
  EXPECT_EQ(capture.rings.ends.marks.size(), 0u);
  EXPECT_EQ(capture.rings.monitor.size(), 3u);  // the monitor is not the take's
}

TEST(PullMonitor, KeepsABoundedBacklogAndFillsWithZeros) {
  struct Case {
    std::size_t waiting;  // frames in the ring
    std::size_t span;     // samples asked
    std::size_t first;    // the index (value) of the first frame read
    std::size_t left;     // frames still in the ring afterwards
  } cases[] = {
      {5000, 512, 5000 - 1024, 1024 - 256},  // 1024 frames kept
      {1024, 512, 0, 768},                   // exactly the backlog: nothing dropped
      {1025, 512, 1, 768},                   // one frame too many
      {4096, 4100, 4096 - 2050, 0},          // 2050 frames kept, all read
      {100, 512, 0, 0},                      // runs dry: zeros follow
      {0, 8, 0, 0},
  };
  for (const Case& c : cases) {
    auto [in, out] = native_engine::make_ring<input::StereoFrame>(8192);
    for (std::size_t i = 0; i < c.waiting; ++i) in.try_push(input::StereoFrame{float(i + 1), -float(i + 1)});
    std::vector<float> span(c.span, -1.0f);
    {
      test_support::AllocGuard guard;
      input::pull_monitor(out, span);
    }
    const std::size_t read = std::min(c.span / 2, c.waiting - c.first - c.left);
    for (std::size_t i = 0; i < c.span / 2; ++i) {
      const float expected = i < read ? static_cast<float>(c.first + i + 1) : 0.0f;
      ASSERT_EQ(span[2 * i], expected) << c.waiting << " waiting, frame " << i;
      ASSERT_EQ(span[2 * i + 1], -expected) << c.waiting << " waiting, frame " << i;
    }
    EXPECT_EQ(out.size(), c.left) << c.waiting << " waiting";
  }
}

// The render callback drains the monitor while the capture thread fills it, and so often takes
// everything up to a frame the capture side is still writing; what it plays must still be whole
// frames, left on the left.
TEST(PullMonitor, AReaderDrainingWhileFramesArriveKeepsLeftAndRight) {
  Capture capture;
  constexpr int buffers = 1000;
  std::atomic<bool> fed{false};
  std::thread capturing([&] {
    std::vector<float> buffer(2 * 16);
    float next = 1.0f;
    for (int b = 0; b < buffers; ++b) {
      // Kept close to the reader, so that it often catches up with the frame being written.
      while (capture.rings.taps.monitor.size() > 64) std::this_thread::yield();
      for (std::size_t f = 0; f < 16; ++f) {
        buffer[2 * f] = next;        // left: positive
        buffer[2 * f + 1] = -next;   // right: its negative
        next = next >= 1000.0f ? 1.0f : next + 1.0f;
      }
      input::capture_rt(capture.rings.taps, {buffer, 2, Clock::now(), {}}, capture.latency);
    }
    fed.store(true);
  });
  std::vector<float> out(2 * 5);  // a span that never matches the capture's buffers
  std::size_t bad = 0, heard = 0;
  while (!fed.load() || capture.rings.monitor.size() > 0) {
    input::pull_monitor(capture.rings.monitor, out);
    for (std::size_t f = 0; f < out.size() / 2; ++f) {
      const float left = out[2 * f], right = out[2 * f + 1];
      if (left == 0.0f && right == 0.0f) continue;  // ran dry
      ++heard;
      if (!(left > 0.0f && right == -left)) ++bad;
    }
  }
  capturing.join();
  EXPECT_GT(heard, 0u);
  EXPECT_EQ(bad, 0u) << "frames played as something else than a whole frame, left on the left";
}

// ---- takes ----

namespace {

constexpr std::uint32_t rate = 100;  // frames per second: small takes, easy numbers

// Rings filled the way the capture callback fills them, and a heard clock the test moves.
struct Recording {
  input::Tapped rings = input::taps(std::make_shared<std::atomic<std::uint64_t>>(1), std::make_shared<std::atomic<std::uint32_t>>(0),
                                    std::make_shared<std::atomic<std::uint32_t>>(0));
  native_engine::audio::HeardClock clock;
  std::atomic<float> latency{0};
  Clock::time_point t0 = Clock::now();

  // `seconds` of audio captured from t0 + `at` on, in buffers of 10 frames; each sample holds its
  // frame's capture time in seconds after t0.
  void capture(double at, double seconds) {
    const int buffers = static_cast<int>(std::lround(seconds * rate / 10));
    for (int b = 0; b < buffers; ++b) {
      const double first = at + b * 10.0 / rate;
      std::vector<float> buffer;
      for (int f = 0; f < 10; ++f) buffer.insert(buffer.end(), 2, static_cast<float>(first + f / double(rate)));
      input::capture_rt(rings.taps, {buffer, 2, moment(first), {}}, latency);
    }
  }
  Clock::time_point moment(double seconds_after_t0) const {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_after_t0));
  }
  // The transport heard at project time `project` at t0 + `at`.
  void play(double at, double project) { clock.publish(moment(at), project, true); }
  void stop(double at) { clock.publish(moment(at), 0, false); }
};

}  // namespace

TEST(TakeWriter, StartsEmptyWithRoomForAMinute) {
  const auto writer = input::TakeWriter::create("lane-a", 48000, false);
  EXPECT_EQ(writer.name, "lane-a");
  EXPECT_EQ(writer.rate, 48000u);
  EXPECT_FALSE(writer.start);
  EXPECT_TRUE(writer.samples.empty());
  EXPECT_GE(writer.samples.capacity(), 48000u * 120);
  EXPECT_EQ(input::TakeWriter::create("b", 100, true).start, 0.0);
}

TEST(TakeWriter, PlacesTheTakeByTheFirstCaptureHeardPlaying) {
  struct Case {
    const char* what;
    bool free;
    double play_at;       // seconds after t0 the transport starts; negative: never
    double play_from;     // project time heard then
    std::optional<double> start;
    double first_sample;  // capture time of the take's first frame
  } cases[] = {
      // armed while stopped, 3 s captured, then the transport heard from 10 s
      {"played at 10 s", false, 3.0, 10.0, 7.0, 0.0},
      // the same, from 1 s: the first 2 s lie before 0 and are cut
      {"played at 1 s", false, 3.0, 1.0, 0.0, 2.0},
      {"played from 0 while recording", false, 2.0, 0.0, 0.0, 2.0},
      {"free", true, 3.0, 10.0, 0.0, 0.0},
      {"free, never played", true, -1, 0, 0.0, 0.0},
      {"never played", false, -1, 0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    Recording recording;
    auto writer = input::TakeWriter::create("lane", rate, c.free);
    recording.stop(0.0);
    recording.capture(0.0, c.play_at < 0 ? 4.0 : c.play_at);
    writer.drain(recording.rings.ends, recording.clock);  // nothing can be placed yet
    if (c.play_at >= 0) {
      recording.play(c.play_at, c.play_from);
      recording.capture(c.play_at, 1.0);
      writer.drain(recording.rings.ends, recording.clock);
      recording.play(c.play_at + 1.0, c.play_from + 5.0);  // a later jump moves nothing: the start is fixed
      recording.capture(c.play_at + 1.0, 0.5);
      writer.drain(recording.rings.ends, recording.clock);
    }
    auto take = std::move(writer).finish();
    ASSERT_EQ(take.has_value(), c.start.has_value()) << c.what;
    if (!take) continue;
    EXPECT_EQ(take->name, "lane") << c.what;
    EXPECT_EQ(take->rate, rate) << c.what;
    EXPECT_NEAR(take->start, *c.start, 1e-9) << c.what;
    ASSERT_FALSE(take->samples.empty()) << c.what;
    EXPECT_NEAR(take->samples[0], c.first_sample, 1e-4) << c.what;
    EXPECT_EQ(take->samples.size() % 2, 0u) << c.what;
  }
}

TEST(TakeWriter, HoldsWhatWasCapturedBetweenArmingAndStopHoweverLateItCame) {
  // A source that hands its frames over late: those captured before the arming come after it,
  // those captured before the stop come after the stop, with some captured later.
  for (const bool free : {false, true}) {
    Recording recording;
    recording.play(0.0, 0.0);
    auto writer = input::TakeWriter::create("lane", rate, free);
    writer.armed_at = recording.moment(1.0);
    writer.stopped_at = recording.moment(3.0);
    recording.capture(0.0, 2.5);
    writer.drain(recording.rings.ends, recording.clock);
    EXPECT_FALSE(writer.has_all_frames()) << free;
    recording.capture(2.5, 1.5);
    writer.drain(recording.rings.ends, recording.clock);
    EXPECT_TRUE(writer.has_all_frames()) << free;
    auto take = std::move(writer).finish();
    ASSERT_TRUE(take) << free;
    EXPECT_NEAR(take->start, free ? 0.0 : 1.0, 1e-9) << free;
    ASSERT_EQ(take->samples.size(), 2u * 200) << free;
    EXPECT_NEAR(take->samples.front(), 1.0, 1e-4) << free;
    EXPECT_NEAR(take->samples.back(), 2.99, 1e-4) << free;
  }
}

TEST(TakeWriter, GivesNoTakeWhenAllOfItLiesBeforeProjectTimeZero) {
  Recording recording;
  auto writer = input::TakeWriter::create("lane", rate, false);
  recording.capture(0.0, 3.0);
  recording.play(10.0, 0.5);  // heard from 0.5 s only 10 s after the capture began
  writer.drain(recording.rings.ends, recording.clock);
  ASSERT_TRUE(writer.start);
  EXPECT_NEAR(*writer.start, -9.5, 1e-9);
  EXPECT_FALSE(std::move(writer).finish());
}

TEST(TakeWriter, StopsGrowingWhereTheWavSizeWouldOverflow) {
  EXPECT_EQ(input::largest_take_samples, 1431655752u);
  EXPECT_LE(3ull * input::largest_take_samples + 36, 0xFFFFFFFFull);

  Recording recording;
  auto writer = input::TakeWriter::create("lane", rate, true);
  recording.capture(0.0, 0.1);  // 10 frames
  testing::internal::CaptureStderr();
  writer.drain(recording.rings.ends, recording.clock, 7);  // an odd limit still keeps whole frames
  recording.capture(0.1, 0.1);
  writer.drain(recording.rings.ends, recording.clock, 7);
  const auto logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(writer.samples.size(), 6u);
  EXPECT_TRUE(writer.full);
  EXPECT_EQ(logged, "[input] the take on lane is as long as a WAV file can be — it stops growing here\n");
  EXPECT_EQ(recording.rings.ends.record.size(), 0u);  // the ring is still emptied
  const auto take = std::move(writer).finish();
  ASSERT_TRUE(take);
  EXPECT_EQ(media::wav_24(*take).size(), 44u + 18);
}

// ---- takes placed by the streams' frame counts ----

namespace {

constexpr std::uint32_t stream_rate = 48000;
constexpr std::size_t period = 128;

Clock::duration frames_time(double frames) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frames / stream_rate));
}

// How late a callback runs on a loaded machine: none, one or two whole periods, in a fixed pattern
// that puts the late ones where the take is placed.
std::size_t late_periods(std::size_t callback) {
  if (callback % 7 == 3) return 2;
  if (callback % 3 != 0) return 1;
  return 0;
}

// An output and a capture stream of one device, each called back late now and then, the output
// skipping one cycle. The output renders into the heard clock the way the render callback does;
// the capture fills the rings, and the take writer drains them.
struct TwoStreams {
  input::Tapped rings = input::taps(std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<std::atomic<std::uint32_t>>(0),
                                    std::make_shared<std::atomic<std::uint32_t>>(0));
  native_engine::audio::HeardClock clock;
  native_engine::audio::FrameClock output_frames;
  std::atomic<float> latency{0};
  Clock::time_point origin = Clock::now();                // the device's frame 0, both directions
  Clock::duration output_latency = frames_time(3 * 128.0);  // each stream reports its own
  Clock::duration input_latency = frames_time(2 * 128.0);
  std::size_t skipped_at = 0;        // the output callback before which the output misses a cycle; 0: none
  std::size_t input_skipped_at = 0;  // the same for the capture
  std::size_t output_calls = 0, input_calls = 0;
  double position = 0;  // the transport
  bool playing = false;

  // One output callback: it renders the cycle after the frames it rendered so far (plus the one it
  // skipped), and is run late by whole periods.
  void render() {
    const std::size_t call = output_calls++;
    const std::size_t cycle = call + (skipped_at != 0 && call >= skipped_at ? 1 : 0);
    const auto now = origin + frames_time(double(cycle * period)) + frames_time(double(late_periods(call) * period));
    const auto heard = output_frames.place_rt(now + output_latency, period, stream_rate);
    clock.publish(heard, position, playing);
    if (playing) position += double(period) / stream_rate;
  }
  // One capture callback: its buffer's frames hold their own capture frame numbers.
  void capture() {
    const std::size_t call = input_calls++;
    const std::size_t cycle = call + (input_skipped_at != 0 && call >= input_skipped_at ? 1 : 0);
    std::vector<float> buffer;
    for (std::size_t f = 0; f < period; ++f) buffer.insert(buffer.end(), 2, float(cycle * period + f));
    // The device captured the buffer's first frame at origin + its frame number, and hands it over
    // a period and its latency later, or later still.
    const auto now = origin + frames_time(double((cycle + 1) * period)) + input_latency +
                     frames_time(double(late_periods(call + 5) * period));
    const auto since_capture = std::chrono::duration_cast<std::chrono::nanoseconds>(frames_time(double(period)) + input_latency);
    input::capture_rt(rings.taps, {buffer, 2, now, since_capture, stream_rate}, latency);
  }
};

}  // namespace

// The heard project time of a captured frame comes from the streams' frame counts: callbacks run
// whole periods late, the output skipped a cycle, and the take still lands on the frame.
TEST(TakePlace, ComesFromTheStreamsFrameCountsNotTheCallbacksMoments) {
  struct Case {
    const char* what;
    std::size_t skipped_at;        // output callback before which a cycle is missed; 0: none
    std::size_t input_skipped_at;  // the same for the capture
  } cases[] = {{"both streams whole", 0, 0},
               {"the output skipped a cycle long before", 40, 0},
               {"the output skipped a cycle just before Play", 430, 0},
               {"the capture skipped a cycle just before the take", 0, 580},
               {"each skipped one", 300, 500}};
  for (const Case& c : cases) {
    TwoStreams streams;
    streams.skipped_at = c.skipped_at;
    streams.input_skipped_at = c.input_skipped_at;
    auto writer = input::TakeWriter::create("lane", stream_rate, false);
    // Two seconds of both streams; Play at output cycle 450 (from project 10 s); armed at capture
    // buffer 600.
    const std::size_t play_call = 450, arm_call = 600, cycles = 750;
    std::size_t play_cycle = 0;
    for (std::size_t cycle = 0; cycle < cycles; ++cycle) {
      if (cycle == play_call) {
        streams.position = 10.0;
        streams.playing = true;
        play_cycle = cycle + (c.skipped_at != 0 && cycle >= c.skipped_at ? 1 : 0);
      }
      streams.render();
      if (cycle == arm_call) streams.rings.taps.armed->store(1);
      streams.capture();
      if (cycle % 16 == 0) writer.drain(streams.rings.ends, streams.clock);
    }
    writer.drain(streams.rings.ends, streams.clock);
    ASSERT_TRUE(writer.start) << c.what;
    ASSERT_FALSE(writer.samples.empty()) << c.what;
    // The take's first frame was captured at device frame `first`; the output renders device
    // cycle k at frame k·period, heard after the output latency, and the transport ran from 10 s
    // at `play_cycle`. So that frame was heard as this project time:
    const double first = writer.samples[0];
    EXPECT_EQ(first, double((arm_call + (c.input_skipped_at != 0 ? 1 : 0)) * period)) << c.what;
    const double latency_frames = double(3 * 128);
    const double heard = 10.0 + (first - latency_frames - double(play_cycle * period)) / stream_rate;
    EXPECT_NEAR(*writer.start, heard, 1.0 / stream_rate) << c.what << ": off by " << (*writer.start - heard) * stream_rate << " frames";
  }
}

// ---- captured buffers are never lost silently ----

namespace {

// A capture stream of 128-frame buffers whose samples hold their frame numbers since arming.
struct NumberedCapture {
  input::Tapped rings = input::taps(std::make_shared<std::atomic<std::uint64_t>>(1), std::make_shared<std::atomic<std::uint32_t>>(0),
                                    std::make_shared<std::atomic<std::uint32_t>>(0));
  native_engine::audio::HeardClock clock;
  std::atomic<float> latency{0};
  std::size_t next = 0;

  void capture(std::size_t buffers) {
    std::vector<float> buffer(2 * period);
    for (std::size_t b = 0; b < buffers; ++b, next += period) {
      for (std::size_t f = 0; f < period; ++f) buffer[2 * f] = buffer[2 * f + 1] = float(next + f + 1);  // 0 is silence
      input::capture_rt(rings.taps, {buffer, 2, Clock::now(), {}, stream_rate}, latency);
    }
  }
};

// Where the take's frames differ from 1, 2, 3, ...: (first frame, frames) of each run of silence,
// and whether every other frame holds its own number.
struct Runs {
  std::vector<std::pair<std::size_t, std::size_t>> silent;
  bool in_place = true;
};
Runs runs_of(const std::vector<float>& samples) {
  Runs runs;
  for (std::size_t frame = 0; frame < samples.size() / 2; ++frame) {
    const float left = samples[2 * frame], right = samples[2 * frame + 1];
    if (left == 0.0f && right == 0.0f) {
      if (!runs.silent.empty() && runs.silent.back().first + runs.silent.back().second == frame) ++runs.silent.back().second;
      else runs.silent.emplace_back(frame, 1);
    } else if (left != float(frame + 1) || right != left) {
      runs.in_place = false;
    }
  }
  return runs;
}

}  // namespace

// The take writer drains on its own thread while the capture callback fills the rings on another:
// every buffer arrives whole, in order, with nothing reported lost.
TEST(TakeCapture, AWriterThatKeepsUpLosesNothing) {
  NumberedCapture capture;
  auto writer = input::TakeWriter::create("lane", stream_rate, true);
  constexpr std::size_t buffers = 4000;  // about 10.7 s: twice what the record ring holds
  std::atomic<bool> done{false};
  std::thread callback([&] {
    for (std::size_t b = 0; b < buffers; ++b) {
      // A writer that keeps up: the device never gets more than half a ring ahead of it.
      while (capture.rings.taps.record.size() > input::record_ring_frames / 2) std::this_thread::yield();
      capture.capture(1);
    }
    done.store(true);
  });
  while (!done.load()) {
    writer.drain(capture.rings.ends, capture.clock);
    std::this_thread::yield();
  }
  callback.join();
  writer.drain(capture.rings.ends, capture.clock);
  writer.settle(capture.rings.ends.progress->dropped.load());
  ASSERT_EQ(writer.samples.size(), 2 * buffers * period);
  const auto runs = runs_of(writer.samples);
  EXPECT_TRUE(runs.silent.empty());
  EXPECT_TRUE(runs.in_place);
  EXPECT_EQ(writer.lost, 0u);
}

// A writer that stalls while the record ring overflows: the buffers that found no room become as
// much silence in the take, what follows stays at its own place, and each gap is told with its
// length and place, also one at the very end of the take.
TEST(TakeCapture, AStalledWriterKeepsTheGapsLengthAndSaysSo) {
  NumberedCapture capture;
  auto writer = input::TakeWriter::create("lane", stream_rate, true);
  const std::size_t fit = input::record_ring_frames / period;  // buffers the ring holds
  testing::internal::CaptureStderr();
  capture.capture(fit + 3);  // the writer stalls: the last 3 buffers find no room
  writer.drain(capture.rings.ends, capture.clock);
  capture.capture(10);  // it keeps up again
  writer.drain(capture.rings.ends, capture.clock);
  capture.capture(fit + 2);  // it stalls until the take ends
  writer.drain(capture.rings.ends, capture.clock);
  writer.settle(capture.rings.ends.progress->dropped.load());
  const auto logged = testing::internal::GetCapturedStderr();

  const std::size_t total = (fit + 3 + 10 + fit + 2) * period;
  ASSERT_EQ(writer.samples.size(), 2 * total) << "a lost stretch keeps its length";
  const auto runs = runs_of(writer.samples);
  EXPECT_TRUE(runs.in_place) << "what follows a gap stays in place";
  const std::vector<std::pair<std::size_t, std::size_t>> gaps{{fit * period, 3 * period}, {total - 2 * period, 2 * period}};
  EXPECT_EQ(runs.silent, gaps);
  EXPECT_EQ(writer.lost, 5u * period);
  EXPECT_EQ(logged,
            "[input] the take on lane lost 384 frames at 5.461 s into it (the disk writer fell behind) — they are kept as silence\n"
            "[input] the take on lane lost 256 frames at 10.957 s into it (the disk writer fell behind) — they are kept as silence\n");
}

// The engine lists its capture devices at start while its output opens on another thread, and both
// set up a connection to the sound server (PipeWire's first, whether or not one answers). Setting
// up connections on several threads at once is safe: under ThreadSanitizer a shared buffer of the
// C library that two set-ups wrote at once was a race.
TEST(InputDevices, ListingThemOnSeveralThreadsAtOnceIsSafe) {
  std::vector<std::thread> listers;
  std::atomic<int> lists{0};
  for (int t = 0; t < 4; ++t)
    listers.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        (void)input::input_device_names();
        lists.fetch_add(1);
      }
    });
  for (auto& lister : listers) lister.join();
  EXPECT_EQ(lists.load(), 20);
}
