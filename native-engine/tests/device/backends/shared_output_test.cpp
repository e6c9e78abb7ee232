// The shared-mode low-latency output on a simulated endpoint: its period, its start-up failures
// with their texts, what it reports when it opens, the samples it hands the device, the end of the
// stream by a drop or by a lost device.
#include "device/backends/low_latency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <variant>

#include "support/scoped_env.hpp"
#include "support/simulated_endpoint.hpp"

using namespace native_engine;
using namespace native_engine::wasapi_low;
using test_support::RampOutput;
using test_support::SimStep;
using test_support::SimulatedEndpoints;

namespace {

// Runs the shared-mode output against a simulated system, from the choice of a period to the end
// of its thread. The tests start from this system, change its devices or failures, and then open
// through the helper below. Opening hands the work to an output thread that asks the device for
// its free room, renders into it and waits for the next signal. The tests follow that thread
// through the system's counters and call record. Dropping the stream joins the thread, after which
// the record no longer changes.
std::shared_ptr<SimulatedEndpoints> endpoints() {
  auto system = std::make_shared<SimulatedEndpoints>();
  system->messages[0x88890004] = "The audio endpoint device has been unplugged.";
  return system;
}

// Two names are passed as the device list, and the output reports that list unchanged. The device
// to open is a separate argument, and without one the default endpoint is taken.
auto open_shared(std::shared_ptr<SimulatedEndpoints> system, const RampOutput& output,
                 std::uint32_t frames = 256, std::optional<std::string> device = std::nullopt) {
  return open(std::move(system), output.links(), std::move(device), frames, {"Speakers", "Headphones"},
              Mode::shared);
}

// Compares whole calls with their arguments, so a call with another period does not count.
bool called(const std::vector<std::string>& calls, std::string_view call) {
  return std::ranges::find(calls, call) != calls.end();
}

}  // namespace

TEST(SharedPeriod, IsTheNearestMultipleOfTheFundamentalWithinTheEngineLimits) {
  struct Case {
    EnginePeriods periods;
    std::uint32_t frames, period;
  };
  // The fields are the default, the fundamental, the minimum and the maximum period, in frames.
  const EnginePeriods usual{480, 48, 48, 480};
  // Half a step rounds up: with steps of 48, 263 + 24 = 287 holds five of them and gives 240,
  // while 264 + 24 = 288 holds six and gives 288. In 32 bits the last row's sum would wrap round
  // to 23 and end at the minimum instead of the maximum. The minimum is the stronger limit when
  // the two contradict each other.
  const Case cases[] = {
      {usual, 256, 240},
      {usual, 10, 48},
      {usual, 2000, 480},
      {usual, 263, 240},
      {usual, 264, 288},
      {{480, 0, 16, 480}, 100, 100},  // a fundamental of 0 counts as 1: the frames, kept in the limits
      {{480, 0, 16, 480}, 5, 16},
      {{480, 0, 16, 480}, 9999, 480},
      {{480, 48, 96, 480}, 10, 96},   // below the minimum: the minimum
      {{480, 48, 96, 64}, 2000, 96},  // a maximum below the minimum: the minimum
      {usual, 0xFFFFFFFF, 480},       // the rounding sum does not wrap
  };
  for (const auto& c : cases) EXPECT_EQ(shared_period(c.periods, c.frames), c.period) << c.frames;
}

TEST(SharedOutput, OpensWithTheNearestPeriodAndDescribesTheOutput) {
  struct Case {
    std::optional<std::string> period_env;
    std::uint32_t frames, period;
    std::string driver;
  };
  // The variable overrides the requested frames only when it is exactly "default": 256 frames then
  // open at 480 instead of 240. The driver text gives the period in time, so 240 frames at 48000
  // Hz read as 5.0 ms.
  const Case cases[] = {
      {std::nullopt, 256, 240, "WASAPI low latency · 5.0 ms periods"},
      {std::nullopt, 10, 48, "WASAPI low latency · 1.0 ms periods"},
      {std::nullopt, 2000, 480, "WASAPI low latency · 10.0 ms periods"},
      {"default", 256, 480, "WASAPI low latency · 10.0 ms periods"},  // the engine's default period
      {"Default", 256, 240, "WASAPI low latency · 5.0 ms periods"},   // any other value is ignored
  };
  for (const auto& c : cases) {
    // Has to be set before the open, and lasts for this pass of the loop only.
    test_support::ScopedEnv env("ORVALUNE_ENGINE_WASAPI_PERIOD", c.period_env);
    auto system = endpoints();
    RampOutput output;
    auto opened = open_shared(system, output, c.frames);
    ASSERT_TRUE(opened) << opened.error();
    const auto& info = opened->second;
    EXPECT_EQ(info.device, "Speakers");
    EXPECT_EQ(info.devices, (std::vector<std::string>{"Speakers", "Headphones"}));
    EXPECT_EQ(info.driver, c.driver);
    // These are the engine's limits, the same whichever period was chosen.
    EXPECT_EQ(info.buffer_range, std::optional(std::pair(48u, 480u)));
    EXPECT_EQ(info.sample_rate, 48000u);
    EXPECT_EQ(info.frames, c.period);
    EXPECT_EQ(output.prepared_rate->load(), 48000u);
    EXPECT_TRUE(called(system->recorded_calls(), text::fill("initialize_shared {} 262144", c.period)));
  }
}

TEST(SharedOutput, ChoosesTheEndpointByItsExactName) {
  struct Case {
    std::optional<std::string> requested;
    std::string opened;
  };
  const Case cases[] = {{std::nullopt, "Speakers"},
                        {"Headphones", "Headphones"},
                        {"headphones", "Speakers"},
                        {"Nowhere", "Speakers"},
                        {"", "Speakers"}};
  for (const auto& c : cases) {
    auto system = endpoints();
    // A device without a name goes to the front of the list, so the search has to get past it to
    // find a later one. The default index moves to 1 to keep pointing at the speakers.
    system->devices.insert(system->devices.begin(), test_support::SimDevice::named(std::nullopt));
    system->default_device = 1;
    RampOutput output;
    // A name that matches nothing, or differs only in case, opens the default endpoint and is not
    // an error.
    auto opened = open_shared(system, output, 256, c.requested);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->second.device, c.opened) << c.requested.value_or("(none)");
  }
  // A default endpoint without a name is called "Default output".
  auto system = endpoints();
  system->devices = {test_support::SimDevice::named(std::nullopt)};
  RampOutput output;
  auto opened = open_shared(system, output);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->second.device, "Default output");
}

TEST(SharedOutput, EachFailingStartUpStepSaysWhichAndWhy) {
  struct Case {
    SimStep step;
    std::optional<std::string> device;
    std::string text;
  };
  const std::string unspecified = "Unspecified error (0x80004005)";
  // The rows for enumerate, count and item ask for a device by name, because the list is read only
  // then. The default endpoint's row gives no name, since a named device that is found does not
  // need the default.
  const Case cases[] = {
      {SimStep::create_enumerator, std::nullopt, "Low-latency output: no device: " + unspecified},
      {SimStep::enumerate, "Headphones", "Low-latency output: no device: " + unspecified},
      {SimStep::count, "Headphones", "Low-latency output: no device: " + unspecified},
      {SimStep::item, "Headphones", "Low-latency output: no device: " + unspecified},
      {SimStep::default_endpoint, std::nullopt, "Low-latency output: no device: " + unspecified},
      {SimStep::activate_client3, std::nullopt,
       "Low-latency output: this Windows has no IAudioClient3: " + unspecified},
      {SimStep::mix_format, std::nullopt, "Low-latency output: no mix format: " + unspecified},
      {SimStep::engine_period, std::nullopt, "Low-latency output: no engine period: " + unspecified},
      {SimStep::initialize_shared, std::nullopt,
       "Low-latency output: the driver refused a period of 240 frames: " + unspecified},
      {SimStep::create_event, std::nullopt, "Low-latency output: no event: " + unspecified},
      {SimStep::query_client, std::nullopt, "Low-latency output: no client: " + unspecified},
      {SimStep::set_event_handle, std::nullopt, "Low-latency output: no event handle: " + unspecified},
      {SimStep::render_client, std::nullopt, "Low-latency output: no render client: " + unspecified},
      {SimStep::start, std::nullopt, "Low-latency output: would not start: " + unspecified},
  };
  for (const auto& c : cases) {
    auto system = endpoints();
    system->failures[c.step] = {};
    RampOutput output;
    auto opened = open_shared(system, output, 256, c.device);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.text);
    // No sample may be asked for before the device has started, so even a failing start leaves the
    // renderer untouched.
    EXPECT_EQ(output.calls->load(), 0u);
  }
  // A code the system has a message for, and one it has none for.
  auto system = endpoints();
  system->failures[SimStep::start] = {0x88890004};
  RampOutput output;
  EXPECT_EQ(
      open_shared(system, output).error(),
      "Low-latency output: would not start: The audio endpoint device has been unplugged. (0x88890004)");
  // The same system is opened again with only the code replaced. Without a message for it, the
  // text ends in the bare code.
  system->failures[SimStep::start] = {0x8889000A};
  EXPECT_EQ(open_shared(system, output).error(), "Low-latency output: would not start: 0x8889000A");
}

TEST(SharedOutput, TakesOnlyA32BitFloatMixFormat) {
  using W = WaveFormat;
  struct Case {
    W mix;
    bool opens;
  };
  // Both the type and the width count. The third row has the same 32 bits and block of 8 bytes as
  // float and differs only in its sub-format, and the fourth is float but 64 bits wide. The first
  // row shows that a plain float format without the extensible part is enough.
  const Case cases[] = {
      {W{.format_tag = wave_format_ieee_float,
         .channels = 2,
         .samples_per_second = 48000,
         .block_align = 8,
         .bits_per_sample = 32},
       true},
      {W{.format_tag = wave_format_extensible,
         .channels = 2,
         .samples_per_second = 48000,
         .block_align = 6,
         .bits_per_sample = 24,
         .extra_size = 22,
         .valid_bits = 24,
         .sub_format = SubFormat::pcm},
       false},
      {W{.format_tag = wave_format_extensible,
         .channels = 2,
         .samples_per_second = 48000,
         .block_align = 8,
         .bits_per_sample = 32,
         .extra_size = 22,
         .valid_bits = 32,
         .sub_format = SubFormat::pcm},
       false},
      {W{.format_tag = wave_format_ieee_float,
         .channels = 2,
         .samples_per_second = 48000,
         .block_align = 16,
         .bits_per_sample = 64},
       false},
      {W{.format_tag = wave_format_pcm,
         .channels = 2,
         .samples_per_second = 48000,
         .block_align = 4,
         .bits_per_sample = 16},
       false},
  };
  for (const auto& c : cases) {
    auto system = endpoints();
    // The mix format is read during start-up, so it must be replaced before the open.
    system->devices[0].mix = c.mix;
    RampOutput output;
    auto opened = open_shared(system, output);
    EXPECT_EQ(opened.has_value(), c.opens) << c.mix.bits_per_sample;
    if (!c.opens) {
      EXPECT_EQ(opened.error(), "Low-latency output: the device's mix format is not 32-bit float");
    }
  }
}

TEST(SharedOutput, FillsTheRoomTheDeviceHasAtMostOnePeriodAtATime) {
  auto system = endpoints();
  RampOutput output;
  auto opened = open_shared(system, output);
  ASSERT_TRUE(opened) << opened.error();
  // The size of each buffer depends on the room at that moment, so the test waits for a number of
  // buffers and not for a number of samples.
  system->wait_for([](SimulatedEndpoints& s) { return s.buffers >= 20; });
  test_support::drop_stream(opened);  // the drop joins the output thread

  // Everything rendered reached the device unchanged and in order, as whole periods or less.
  const auto played = system->played_floats();
  // Each buffer holds at least one stereo frame, so twenty of them make 40 samples or more.
  ASSERT_GE(played.size(), 20u * 2);
  // The two totals can be compared only after the join. Before it, the thread could have rendered
  // samples it had not yet handed over.
  EXPECT_EQ(played.size(), output.written->load());
  // The ramp ties a value to its position, so a lost, repeated or swapped sample shows at its
  // index. The first mismatch ends the test, as the later ones would mostly follow from it.
  for (std::size_t k = 0; k < played.size(); ++k) ASSERT_EQ(played[k], RampOutput::ramp(k)) << k;
  const auto calls = system->recorded_calls();
  EXPECT_EQ(calls.back(), "stop");
}

TEST(SharedOutput, WithoutABufferSizeTheDeviceHoldsTwoPeriods) {
  auto system = endpoints();
  // Neither of these two answers is needed for a shared output to open. The exclusive output, in
  // contrast, gives up when it cannot learn the buffer size.
  system->failures[SimStep::buffer_size] = {};
  system->failures[SimStep::stream_latency] = {};
  RampOutput output;
  auto opened = open_shared(system, output);
  ASSERT_TRUE(opened) << opened.error();
  system->wait_for([](SimulatedEndpoints& s) { return s.buffers >= 5; });
  test_support::drop_stream(opened);
  // An odd count would mean that a frame was split between its two channels.
  EXPECT_EQ(output.written->load() % 2, 0u);  // whole stereo frames
  EXPECT_GT(output.written->load(), 0u);
}

TEST(SharedOutput, AFailingBufferIsSkippedButALostDeviceEndsTheOutput) {
  {
    audio::OUTPUT_LOST = false;
    auto system = endpoints();
    // This failure has the unspecified code, which does not stand for a lost device, so the loop
    // carries on and tries again.
    system->failures[SimStep::get_buffer] = {};
    RampOutput output;
    auto opened = open_shared(system, output);
    ASSERT_TRUE(opened);
    // No buffer is ever handed out here, so progress is seen in the padding queries: five of them
    // show that the loop outlived the failures.
    system->wait_for([](SimulatedEndpoints& s) { return s.paddings >= 5; });
    test_support::drop_stream(opened);
    EXPECT_FALSE(audio::OUTPUT_LOST);
    // The renderer runs only once there is a buffer to fill, so samples are not used up for
    // buffers that failed.
    EXPECT_EQ(output.calls->load(), 0u);
  }
  {
    auto system = endpoints();
    // Three padding queries succeed, then the device reports itself gone. This code ends the loop,
    // unlike the one above.
    system->failures[SimStep::current_padding] = {0x88890004, 3};
    RampOutput output;
    auto opened = open_shared(system, output);
    ASSERT_TRUE(opened);
    system->wait_for([](SimulatedEndpoints& s) { return !s.calls.empty() && s.calls.back() == "stop"; });
    // Reads the shared flag and clears it in one step, so that later tests do not see this loss.
    EXPECT_TRUE(audio::OUTPUT_LOST.exchange(false));
    test_support::drop_stream(opened);  // the thread already ended: the drop only joins it
  }
}

TEST(SharedOutput, AStopEndsTheLoopAfterTheWaitUnderWay) {
  // The thread's body run directly, so the test holds the stop flag that a drop sets.
  auto system = endpoints();
  auto [sender, receiver] = make_channel<std::variant<audio::EngineInfo, std::string>>();
  RampOutput output;
  // The job keeps the sending end and a stop flag the test can reach. The receiving end stays
  // here, to read what the thread reported about its start.
  OutputJob job{system, output.links(), std::nullopt, 256, {}, std::make_shared<std::atomic<bool>>(false),
                std::move(sender)};
  // Lets the system see the flag too, so it can count the waits that begin after the stop.
  system->watched_stop = job.stop;
  system->signalling = false;  // the device hangs: every wait runs into its time-out
  // The thread uses the job by reference, so it has to be joined before the job goes out of scope.
  std::thread thread([&job] { run(job); });
  // Two waits show that start-up is over and the loop is going round, so the stop meets a running
  // loop.
  system->wait_for([](SimulatedEndpoints& s) { return s.waits >= 2; });
  job.stop->store(true);
  thread.join();
  auto held = system->lock();
  // At most a wait begun in the instant between the loop's look at the flag and the wait itself.
  EXPECT_LE(system->waits_after_stop, 1u);
  // The time-out bounds how long a stop can take on a silent device: about 200 ms for the wait
  // under way.
  EXPECT_EQ(system->wait_timeout, std::chrono::milliseconds(200));
  EXPECT_EQ(system->calls.back(), "stop");
  // The join guarantees that the report has been sent, so it can be taken without waiting. It
  // holds the engine's details and not an error text: a device that never signals still opens.
  EXPECT_TRUE(std::holds_alternative<audio::EngineInfo>(*receiver.try_receive()));
}

TEST(SharedOutput, DroppingTheStreamOfAHangingDeviceReturns) {
  auto system = endpoints();
  RampOutput output;
  auto opened = open_shared(system, output);
  ASSERT_TRUE(opened);
  // The device falls silent only after a normal open. The drop joins the thread, so it can return
  // only because the waits time out; a wait without a limit would block it for good.
  system->signalling = false;
  system->wait_for([](SimulatedEndpoints& s) { return s.waits >= 2; });
  test_support::drop_stream(opened);
  EXPECT_EQ(system->recorded_calls().back(), "stop");
}
