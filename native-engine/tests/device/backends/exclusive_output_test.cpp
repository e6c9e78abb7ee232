// The exclusive output on a simulated endpoint: the format probe, the buffer duration with its
// aligned retry, the start-up failures with their texts, the silent first buffer, the converted
// samples the device gets, and the end of the stream when the device fails.
#include "device/backends/low_latency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "device/backends/pcm.hpp"
#include "support/simulated_endpoint.hpp"

using namespace native_engine;
using namespace native_engine::wasapi_low;
using test_support::RampOutput;
using test_support::SimStep;
using test_support::SimulatedEndpoints;

namespace {

// Drives the exclusive back end from the open to the last buffer without audio hardware. A test
// first sets up the simulated system, for example its failures, accepted formats or alignment,
// because start-up already reads these settings. It then opens through this helper, which gives no
// device name and so gets the default endpoint. The output thread pulls samples from the ramp,
// where a sample's value follows from its position. The system records the calls and bytes it
// receives, and the tests compare that record with what the back end should have asked for and
// played.
auto open_exclusive(std::shared_ptr<SimulatedEndpoints> system, const RampOutput& output,
                    std::uint32_t frames = 256) {
  return open(std::move(system), output.links(), std::nullopt, frames, {"Speakers"}, Mode::exclusive);
}

// Keeps the calls in their recorded order, so comparing the result also checks their number and
// sequence. A prefix that ends in a space matches one whole call name: "initialize " leaves out a
// call such as "initialize_shared 240 262144".
std::vector<std::string> calls_starting(const std::vector<std::string>& calls, std::string_view prefix) {
  std::vector<std::string> kept;
  for (const auto& call : calls)
    if (call.starts_with(prefix)) kept.push_back(call);
  return kept;
}

}  // namespace

TEST(ExclusiveDuration, IsTheFramesInReferenceTimeToTheNearestUnit) {
  struct Case {
    double frames;
    std::uint32_t rate;
    std::int64_t duration;
  };
  // The unit is 100 ns, so 256 frames at 48000 Hz last 256 / 48000 * 10000000 = 53333.3 units,
  // kept as 53333. The last two rows hold the edges of the conversion to an integer: a huge value
  // stops at the largest one and NaN becomes 0.
  const Case cases[] = {
      {256, 48000, 53333},
      {64, 48000, 13333},
      {441, 44100, 100000},
      {1, 3, 3333333},
      {10, 0, 100000000},  // a rate of 0 counts as 1
      {1e300, 48000, std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<double>::quiet_NaN(), 48000, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(reference_time(c.frames, c.rate), c.duration) << c.frames;
  // The way back has to round as well: 53333 units at 48000 Hz are 255.998 frames, and cutting
  // that off would lose a frame on each round trip. Results outside 32 bits stop at the limits, so
  // a negative duration gives 0.
  EXPECT_EQ(frames_in(53333, 48000), 256u);
  EXPECT_EQ(frames_in(30000, 48000), 144u);
  EXPECT_EQ(frames_in(std::numeric_limits<std::int64_t>::max(), 192000), 0xFFFFFFFFu);
  EXPECT_EQ(frames_in(-5, 48000), 0u);
}

TEST(ExclusiveOutput, OpensWithABufferNearTheRequestedFrames) {
  struct Case {
    std::uint32_t frames;
    std::string duration;  // as Initialize is asked
    std::uint32_t buffer;
    std::string driver;
  };
  // The second row asks for 64 frames, which is 13333 units and less than the minimum of 30000.
  // The minimum is asked for instead, and 30000 units at 48000 Hz are the 144 frames the output
  // then reports.
  const Case cases[] = {
      {256, "initialize 53333 53333 262144", 256,
       "WASAPI exclusive · 5.3 ms periods · other apps are silent"},
      // Below the device's minimum period (3 ms): the minimum.
      {64, "initialize 30000 30000 262144", 144, "WASAPI exclusive · 3.0 ms periods · other apps are silent"},
  };
  for (const auto& c : cases) {
    auto system = std::make_shared<SimulatedEndpoints>();
    RampOutput output;
    auto opened = open_exclusive(system, output, c.frames);
    // The text after the check is evaluated only when the check fails, so the error is not read
    // from a successful result.
    ASSERT_TRUE(opened) << opened.error();
    const auto& info = opened->second;
    EXPECT_EQ(info.device, "Speakers");
    EXPECT_EQ(info.devices, std::vector<std::string>{"Speakers"});
    EXPECT_EQ(info.driver, c.driver);
    // The range is the same in both rows: it describes the device and does not depend on the
    // frames requested.
    EXPECT_EQ(info.buffer_range, std::optional(std::pair(144u, 4096u)));
    EXPECT_EQ(info.sample_rate, 48000u);
    EXPECT_EQ(info.frames, c.buffer);
    EXPECT_EQ(output.prepared_rate->load(), 48000u);
    // Comparing the whole list shows that one attempt was enough, with no second initialize after
    // it.
    EXPECT_EQ(calls_starting(system->recorded_calls(), "initialize "), std::vector<std::string>{c.duration});
  }
}

TEST(ExclusiveOutput, ProbesTheFormatsInOrderAndTakesOnlyAPlainYes) {
  struct Case {
    const char* what;
    std::function<Status(const WaveFormat&)> takes;
    std::size_t probes;
    std::optional<Pcm> chosen;
  };
  // Builds a device that accepts one pair of container and valid bits and answers all else with
  // the given status. The inner function captures by copy because it outlives this call.
  auto only = [](std::uint16_t bits, std::uint16_t valid, Status otherwise) {
    return [=](const WaveFormat& f) {
      return f.bits_per_sample == bits && f.valid_bits == valid ? status::ok : otherwise;
    };
  };
  const Case cases[] = {
      {"float first, though integers would do", [](const WaveFormat&) { return status::ok; }, 1,
       Pcm{Pcm::Float32, 32}},
      {"16-bit only", only(16, 16, 0x88890008), 5, Pcm{Pcm::Int16, 16}},
      {"24 in 32", only(32, 24, 0x88890008), 3, Pcm{Pcm::Int32, 24}},
      {"packed 24", only(24, 24, 0x88890008), 4, Pcm{Pcm::Int24, 24}},
      // S_FALSE offers a closest match, which is no yes.
      {"16-bit, the rest S_FALSE", only(16, 16, status::s_false), 5, Pcm{Pcm::Int16, 16}},
      {"nothing", [](const WaveFormat&) { return status::s_false; }, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    auto system = std::make_shared<SimulatedEndpoints>();
    system->devices[0].exclusive_takes = c.takes;
    RampOutput output;
    auto opened = open_exclusive(system, output);
    const auto probes = calls_starting(system->recorded_calls(), "is_format_supported");
    // The first two probes read the same because the record holds only container and valid bits:
    // one is the float format, the other the 32-bit integer one.
    const std::vector<std::string> order{
        "is_format_supported exclusive 32/32", "is_format_supported exclusive 32/32",
        "is_format_supported exclusive 32/24", "is_format_supported exclusive 24/24",
        "is_format_supported exclusive 16/16"};
    // The probing stops at the first yes, so the record must be exactly the first entries of the
    // order. A device that takes only 24 bits in 32 is asked three times, for instance.
    EXPECT_EQ(probes, std::vector(order.begin(), order.begin() + c.probes)) << c.what;
    if (!c.chosen) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(),
                "Exclusive output: the device takes none of the usual sample formats on its own");
      continue;
    }
    ASSERT_TRUE(opened) << c.what << ": " << opened.error();
    // Three buffers are enough to have rendered sound behind the silent one. Reading earlier could
    // find only the silence.
    system->wait_for([](SimulatedEndpoints& s) { return s.buffers >= 3; });
    test_support::drop_stream(opened);
    // The first buffer is the primed silence; the rendered ones follow in the chosen format.
    const std::size_t width = Pcm::bytes_per_sample(c.chosen->kind);
    // Two channels of 256 frames: with packed 24-bit samples that is 256 * 2 * 3 = 1536 bytes for
    // each buffer.
    const std::size_t buffer_bytes = 256 * 2 * width;
    auto held = system->lock();
    // Exactly one release was marked silent, and it covered the whole buffer.
    ASSERT_EQ(system->silent_releases, std::vector<std::uint32_t>{256});
    ASSERT_GE(system->played.size(), 3 * buffer_bytes);
    EXPECT_TRUE(std::all_of(system->played.begin(), system->played.begin() + buffer_bytes,
                            [](std::byte b) { return b == std::byte{0}; }));
    // The first rendered buffer must start at ramp position 0, so the silence before it has used
    // up no samples. The expected bytes come from the same conversion the output uses, which means
    // this checks the choice of kind and the placement, while the arithmetic has its own tests.
    std::vector<float> expected(256 * 2);
    for (std::size_t k = 0; k < expected.size(); ++k) expected[k] = RampOutput::ramp(k);
    std::vector<std::byte> converted(buffer_bytes);
    Pcm::write(c.chosen->kind, expected, converted);
    EXPECT_TRUE(std::equal(converted.begin(), converted.end(), system->played.begin() + buffer_bytes))
        << c.what;
  }
}

TEST(ExclusiveOutput, AnUnalignedBufferIsAskedAgainWithTheDevicesOwnSize) {
  auto system = std::make_shared<SimulatedEndpoints>();
  // The simulated device now turns down the 256 frames first asked for and names 264 as its own
  // size.
  system->devices[0].aligned_frames = 264;
  RampOutput output;
  auto opened = open_exclusive(system, output);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->second.frames, 264u);
  const auto calls = system->recorded_calls();
  // The second duration is worked out from the device's size: 264 / 48000 s is 5.5 ms, or 55000
  // units.
  EXPECT_EQ(calls_starting(calls, "initialize "),
            (std::vector<std::string>{"initialize 53333 53333 262144", "initialize 55000 55000 262144"}));
  EXPECT_EQ(calls_starting(calls, "activate").size(), 2u);  // a new client for the second try
}

TEST(ExclusiveOutput, EachFailingStartUpStepSaysWhichAndWhy) {
  struct Case {
    SimStep step;
    SimulatedEndpoints::Failure failure;
    std::optional<std::uint32_t> aligned;
    std::string text;
  };
  const std::string unspecified = "Unspecified error (0x80004005)";
  // An empty failure gives the unspecified error. A second number lets that many calls through
  // first: {status::fail, 1} passes the first activation and fails the one made for the aligned
  // retry. Rows with 264 frames reach that retry, which has its own text for a refused period.
  const Case cases[] = {
      {SimStep::create_enumerator, {}, std::nullopt, "Exclusive output: no device: " + unspecified},
      {SimStep::activate_client, {}, std::nullopt, "Exclusive output: no client: " + unspecified},
      {SimStep::mix_format, {}, std::nullopt, "Exclusive output: no mix format: " + unspecified},
      {SimStep::device_period, {}, std::nullopt, "Exclusive output: no device period: " + unspecified},
      {SimStep::initialize,
       {0x88890008},
       std::nullopt,
       "Exclusive output: the device refused a period of 256 frames: 0x88890008"},
      {SimStep::initialize,
       {},
       264,
       "Exclusive output: the device refused its own aligned period of 264 frames: " + unspecified},
      {SimStep::activate_client, {status::fail, 1}, 264, "Exclusive output: no client: " + unspecified},
      {SimStep::buffer_size, {}, std::nullopt, "Exclusive output: no buffer size: " + unspecified},
      {SimStep::create_event, {}, std::nullopt, "Exclusive output: no event: " + unspecified},
      {SimStep::set_event_handle, {}, std::nullopt, "Exclusive output: no event handle: " + unspecified},
      {SimStep::render_client, {}, std::nullopt, "Exclusive output: no render client: " + unspecified},
      {SimStep::start, {}, std::nullopt, "Exclusive output: would not start: " + unspecified},
  };
  for (const auto& c : cases) {
    auto system = std::make_shared<SimulatedEndpoints>();
    system->failures[c.step] = c.failure;
    system->devices[0].aligned_frames = c.aligned;
    RampOutput output;
    auto opened = open_exclusive(system, output);
    ASSERT_FALSE(opened) << c.text;
    EXPECT_EQ(opened.error(), c.text);
  }
}

TEST(ExclusiveOutput, AFailingBufferEndsTheOutputAsLost) {
  // The flag is shared by the whole process, so it is cleared here in case an earlier test left it
  // set.
  audio::OUTPUT_LOST = false;
  auto system = std::make_shared<SimulatedEndpoints>();
  // The primed buffer and two rendered ones; the next fails.
  system->failures[SimStep::get_buffer] = {0x88890004, 3};
  RampOutput output;
  auto opened = open_exclusive(system, output);
  ASSERT_TRUE(opened) << opened.error();
  // Nothing has dropped the stream yet, so a stop as the last call means the thread ended by
  // itself. The flag is read right after, which requires the output to set it before it stops the
  // client.
  system->wait_for([](SimulatedEndpoints& s) { return !s.calls.empty() && s.calls.back() == "stop"; });
  EXPECT_TRUE(audio::OUTPUT_LOST.exchange(false));
  // Three buffers were handed out but the samples were asked for only twice, because the primed
  // silence does not call the renderer.
  EXPECT_EQ(output.calls->load(), 2u);
  test_support::drop_stream(opened);
}
