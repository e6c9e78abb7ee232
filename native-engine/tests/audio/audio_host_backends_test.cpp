// The audio host's choice of back end, through its real request path: the engine's own exclusive
// and shared outputs on a simulated endpoint first, the device layer after them or alone, with the
// log lines of each fallback; what the own outputs play; their loss and the reopen.
#include "audio/audio_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "support/audio_rig.hpp"
#include "support/host_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/simulated_endpoint.hpp"

using namespace native_engine;
using namespace native_engine::audio;
using test_support::HostFixture;
using test_support::SimStep;
using test_support::SimulatedEndpoints;

namespace {

// A host over a simulated endpoint, with an exclusive preference the test sets and counts reads of.
struct OwnHost {
  // These three are shared pointers because the host's back ends hold copies: a test can change
  // the endpoints or the preference after the host is built, and the host sees it.
  std::shared_ptr<SimulatedEndpoints> endpoints = std::make_shared<SimulatedEndpoints>();
  std::shared_ptr<bool> exclusive = std::make_shared<bool>(false);
  std::shared_ptr<int> preference_reads = std::make_shared<int>(0);
  test_support::AudioRig rig;
  // Declared last, since its initializer uses the members above and members are initialized in
  // declaration order.
  HostFixture f{Host::OwnBackEnds{endpoints,
                                  [exclusive = exclusive, reads = preference_reads] {
                                    ++*reads;
                                    return *exclusive;
                                  },
                                  nullptr},
                rig.audio};

  // Opens and returns what the host wrote to standard output and standard error.
  std::pair<std::string, std::string> open(std::optional<std::string> device = std::nullopt,
                                           std::uint32_t frames = 256) {
    // The capture covers this one open, so a second call on the same host returns only its own
    // lines.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f.open(std::move(device), frames);
    return {testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  }
  // Counts the recorded calls that begin with "activate"; the tests read it as how many times an
  // own output was tried on a device.
  std::size_t activations() {
    const auto calls = endpoints->recorded_calls();
    return std::ranges::count_if(calls, [](const std::string& call) { return call.starts_with("activate"); });
  }
};

}  // namespace

// The preference is false here, so the shared output comes first. It runs at its own period and
// not at the 256 frames asked for: 240 frames at 48000 Hz are 5.0 ms.
TEST(AudioHostBackEnds, TheSharedLowLatencyOutputOpensFirstAndPlaysTheEngine) {
  OwnHost h;
  const auto [out, err] = h.open();
  EXPECT_NE(out.find("[audio] Speakers · 48000 Hz · 240 frames · WASAPI low latency · 5.0 ms periods\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(err, "");
  const auto info = h.f.info_now();
  EXPECT_EQ(info.driver, "WASAPI low latency · 5.0 ms periods");
  EXPECT_EQ(info.devices,
            (std::vector<std::string>{"Speakers", "Headphones"}));  // the device layer's outputs
  // In frames: 48 to 480 at 48000 Hz is 1 to 10 ms.
  EXPECT_EQ(info.buffer_range, std::optional(std::pair(48u, 480u)));
  EXPECT_EQ(info.frames, 240u);
  EXPECT_TRUE(h.f.host->output_open());
  // The device layer still supplies the list of names above, but it has built no output.
  EXPECT_TRUE(h.f.layer->built.empty());
  EXPECT_EQ((*h.rig.audio->lock())->rate, 48000u);
  EXPECT_EQ(*h.preference_reads, 1);

  // A note the page plays reaches the device's buffers through the render callback.
  h.rig.commands.try_push(synth::Command{synth::Command::NoteOn{60, 100}});
  // Rendering goes on while the test runs, so the test waits for the first sample that is not
  // zero. The endpoint keeps raw bytes, hence the cast and the division by the size of a float.
  h.endpoints->wait_for([](SimulatedEndpoints& s) {
    const auto* samples = reinterpret_cast<const float*>(s.played.data());
    return std::any_of(samples, samples + s.played.size() / sizeof(float), [](float v) { return v != 0.0f; });
  });
  const auto played = h.endpoints->played_floats();
  EXPECT_TRUE(std::ranges::all_of(played, [](float v) { return std::isfinite(v) && std::abs(v) <= 1.0f; }));
}

// Unlike the shared output, the exclusive one keeps the requested 256 frames, which at 48000 Hz
// are 5.3 ms.
TEST(AudioHostBackEnds, TheExclusivePreferenceTriesTheExclusiveOutputFirst) {
  OwnHost h;
  *h.exclusive = true;
  const auto [out, err] = h.open();
  EXPECT_NE(
      out.find(
          "[audio] Speakers · 48000 Hz · 256 frames · WASAPI exclusive · 5.3 ms periods · other apps are "
          "silent\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(h.f.info_now().buffer_range, std::optional(std::pair(144u, 4096u)));
  // One activation: once the exclusive output is open, the shared one is not tried.
  EXPECT_EQ(h.activations(), 1u);
  // The silent first buffer, then the engine's.
  h.endpoints->wait_for([](SimulatedEndpoints& s) { return s.buffers >= 3; });
  // Held to the end of the test, because the output is still running while silent_releases is
  // read.
  auto held = h.endpoints->lock();
  // Exactly one release was marked silent, and it covered a whole buffer of 256 frames.
  EXPECT_EQ(h.endpoints->silent_releases, std::vector<std::uint32_t>{256});
}

// Each row breaks one step and lists the exact lines expected, so a missing, extra or reordered
// fallback line fails the test.
TEST(AudioHostBackEnds, EachFailingBackEndSaysSoAndTheNextOneIsTried) {
  struct Case {
    const char* what;
    bool exclusive;
    std::function<void(SimulatedEndpoints&)> break_it;
    std::string err;  // the lines on standard error
    std::string driver;
  };
  const Case cases[] = {
      {"exclusive without a format", true,
       [](SimulatedEndpoints& s) {
         // Refuses every exclusive format and leaves the shared path alone, so the chain stops at
         // the low-latency output with one line.
         s.devices[0].exclusive_takes = [](const wasapi_low::WaveFormat&) {
           return wasapi_low::status::s_false;
         };
       },
       "[audio] Exclusive output: the device takes none of the usual sample formats on its own — shared "
       "instead\n",
       "WASAPI low latency · 5.0 ms periods"},
      {"a mix format of 24-bit integers", false,
       [](SimulatedEndpoints& s) {
         // The preference is false in this row, so the exclusive output is not tried and only the
         // low-latency line appears.
         s.devices[0].mix.bits_per_sample = 24;
         s.devices[0].mix.sub_format = wasapi_low::SubFormat::pcm;
       },
       "[audio] Low-latency output: the device's mix format is not 32-bit float — the classic output "
       "instead\n",
       "ALSA"},
      {"no device for either", true,
       [](SimulatedEndpoints& s) {
         // Both own outputs need this step, so each reports its failure in turn before the device
         // layer opens.
         s.failures[SimStep::create_enumerator] = {wasapi_low::status::fail, 0};
       },
       "[audio] Exclusive output: no device: Unspecified error (0x80004005) — shared instead\n"
       "[audio] Low-latency output: no device: Unspecified error (0x80004005) — the classic output instead\n",
       "ALSA"},
  };
  for (const auto& c : cases) {
    OwnHost h;
    *h.exclusive = c.exclusive;
    // Must come before the open, which runs through the whole chain of back ends in one go.
    c.break_it(*h.endpoints);
    const auto [out, err] = h.open();
    EXPECT_EQ(err, c.err) << c.what;
    EXPECT_EQ(h.f.info_now().driver, c.driver) << c.what;
    EXPECT_TRUE(h.f.drained_errors().empty()) << c.what;  // only the device layer's failures reach the pages
    // One live device-layer output when the chain ends there, none when an own output took the
    // request.
    EXPECT_EQ(*h.f.layer->alive, c.driver == "ALSA" ? 1 : 0) << c.what;
  }
}

TEST(AudioHostBackEnds, ClassicLeavesOnlyTheDeviceLayerAndReadsNoPreference) {
  struct Case {
    std::optional<std::string> env;
    bool own;
  };
  // Only the exact lower-case word switches the own outputs off; another case, an empty value and
  // an unset variable all leave them on.
  const Case cases[] = {{"classic", false}, {"Classic", true}, {"", true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so no row sees the value of the row before.
    test_support::ScopedEnv env("ORVALUNE_ENGINE_WASAPI", c.env);
    OwnHost h;
    *h.exclusive = true;
    const auto [out, err] = h.open();
    EXPECT_EQ(err, "");
    EXPECT_EQ(h.f.info_now().driver,
              c.own ? "WASAPI exclusive · 5.3 ms periods · other apps are silent" : "ALSA")
        << c.env.value_or("(unset)");
    // The preference is true in every row, yet under "classic" it is not even asked for.
    EXPECT_EQ(*h.preference_reads, c.own ? 1 : 0);
    EXPECT_EQ(h.activations(), c.own ? 1u : 0u);
  }
}

TEST(AudioHostBackEnds, WithoutEndpointsTheDeviceLayerOpensAtOnceWithoutAFallbackLine) {
  HostFixture f;  // this platform's host: no endpoints
  testing::internal::CaptureStderr();
  f.open(std::nullopt, 256);
  // No own output was there to try, so there is no fallback to report.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(f.info_now().driver, "ALSA");
}

TEST(AudioHostBackEnds, ThisPlatformsEndpointsArePipeWiresAndWithoutAServerTheClassicOutputOpens) {
  // No PipeWire server in this test's own runtime folder.
  test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", std::filesystem::temp_directory_path().string() + "/no-pipewire-here");
  test_support::ScopedEnv remote("PIPEWIRE_REMOTE", std::nullopt);
  auto system = wasapi_low::platform_audio_system();
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->driver_name(), "PipeWire");
  // The preference is false, so the low-latency output is the first one tried and its line is the
  // one looked for below.
  HostFixture f{Host::OwnBackEnds{system, [] { return false; }, nullptr}};
  testing::internal::CaptureStderr();
  f.open(std::nullopt, 256);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Low-latency output: no device: No PipeWire server answers (0x88890010) — the classic output "
                     "instead"),
            std::string::npos)
      << log;
  EXPECT_EQ(f.info_now().driver, "ALSA");
}

TEST(AudioHostBackEnds, AnOpenRetriedAtEveryCheckTellsItsFallBackOnlyOnce) {
  // No PipeWire server and no classic output either: every check tries both again.
  test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", std::filesystem::temp_directory_path().string() + "/no-pipewire-here");
  test_support::ScopedEnv remote("PIPEWIRE_REMOTE", std::nullopt);
  HostFixture f{Host::OwnBackEnds{wasapi_low::platform_audio_system(), [] { return false; }, nullptr}};
  const std::vector<std::string> down(4, "the server is down");
  f.layer->next_list_errors = down;
  testing::internal::CaptureStderr();
  f.open(std::nullopt, 256);
  const std::string first = testing::internal::GetCapturedStderr();
  EXPECT_NE(first.find("the classic output instead"), std::string::npos) << first;
  // With an output open the checks below would have nothing to retry, and their silence would
  // prove nothing.
  ASSERT_FALSE(f.host->output_open());
  for (int check = 0; check < 3; ++check) {
    // Set again before each check, so that every retry meets the same failures as the first open.
    f.layer->next_list_errors = down;
    f.clock->advance(std::chrono::seconds(2));
    // Captured separately for each check, so a repeated line is pinned to the check that wrote it.
    testing::internal::CaptureStderr();
    f.host->check();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "check " << check;
  }
}

// An unknown name is not an error: "Line Out" matches neither endpoint and Speakers opens, while
// "Headphones" is known and is opened by name on the same host.
TEST(AudioHostBackEnds, ANameTheEndpointsDoNotKnowOpensTheDefaultEndpoint) {
  OwnHost h;
  h.open("Line Out");
  EXPECT_EQ(h.f.info_now().device, "Speakers");
  // Stays false even though the default endpoint is the one that opened: the request did name a
  // device.
  EXPECT_FALSE(FOLLOWS_DEFAULT_OUTPUT);
  h.open("Headphones");
  EXPECT_EQ(h.f.info_now().device, "Headphones");
}

TEST(AudioHostBackEnds, ALostDeviceIsReopenedByTheNextCheckAndEveryRequestEndsTheOldStream) {
  OwnHost h;
  // Set before the open but met only by the running stream, so the open itself succeeds and the
  // loss comes afterwards.
  h.endpoints->failures[SimStep::current_padding] = {0x88890004, 5};
  h.open();
  // A last call of "stop" shows that the stream has ended. The test for an empty list comes first
  // because back() needs an element.
  h.endpoints->wait_for([](SimulatedEndpoints& s) { return !s.calls.empty() && s.calls.back() == "stop"; });
  EXPECT_TRUE(h.f.host->output_open());  // an ended output thread stays until the next request
  {
    // The block releases the lock before check() below, which has to reach the same endpoints to
    // open the output again.
    auto held = h.endpoints->lock();
    h.endpoints->failures.clear();  // the device is back
  }

  testing::internal::CaptureStdout();
  h.f.host->check();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[audio] the output was lost — opening the output again\n"), std::string::npos) << out;
  // The first open and the reopen; the lost stream is not revived but replaced by a new
  // activation.
  EXPECT_EQ(h.activations(), 2u);
  EXPECT_EQ(h.f.info_now().driver, "WASAPI low latency · 5.0 ms periods");
  // The count has gone up once for the open and once for the reopen.
  EXPECT_EQ(h.f.hello->load(), 2u);

  // The device layer's output replaces the own one: the old output thread stops first.
  h.endpoints->wait_for([](SimulatedEndpoints& s) { return s.buffers >= 3; });
  // Set long after the host was built and still obeyed by the next open, so the variable is read
  // at each request and not once at construction.
  test_support::ScopedEnv env("ORVALUNE_ENGINE_WASAPI", "classic");
  h.open();
  const auto calls = h.endpoints->recorded_calls();
  // Nothing follows the old stream's stop, so the classic open did not touch the endpoints again.
  EXPECT_EQ(calls.back(), "stop");
  EXPECT_EQ(*h.f.layer->alive, 1);
  EXPECT_EQ(h.f.info_now().driver, "ALSA");
}
