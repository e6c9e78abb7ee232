// The audio host: output requests through a fake device layer (which device opens, what the output
// record says, the failure texts), the idle-time health checks driven by a fake clock, and one
// output opened for real through RtAudio on a private JACK dummy server.
#include "audio/audio_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <thread>

#include "input/input.hpp"
#include "base/spsc_ring.hpp"
#include "support/audio_rig.hpp"
#include "support/eventually.hpp"
#include "support/host_fixture.hpp"
#include "support/jack_server.hpp"

using namespace native_engine;
using namespace native_engine::audio;
using namespace std::chrono_literals;

using test_support::FakeClock;
using test_support::FakeLayer;
using test_support::HostFixture;

TEST(AudioHost, OpensTheDefaultOutputAndDescribesItInTheOutputRecord) {
  HostFixture f;
  testing::internal::CaptureStdout();
  f.open(std::nullopt, 256);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_NE(out.find("[audio] Speakers · 44100 Hz · 256 frames · ALSA\n"), std::string::npos) << out;
  const auto info = f.info_now();
  EXPECT_EQ(info.device, "Speakers");
  EXPECT_EQ(info.devices, (std::vector<std::string>{"Speakers", "Headphones"}));
  EXPECT_EQ(info.driver, "ALSA");
  EXPECT_EQ(info.buffer_range, std::optional(std::pair(64u, 1024u)));
  EXPECT_EQ(info.sample_rate, 44100u);
  EXPECT_EQ(info.frames, 256u);
  EXPECT_EQ(f.hello->load(), 1u);
  EXPECT_TRUE(f.host->output_open());
  EXPECT_TRUE(FOLLOWS_DEFAULT_OUTPUT);
  EXPECT_EQ((*f.audio->lock())->rate, 44100u);
  EXPECT_EQ((*(*f.audio->lock())->sound->current.lock())->rate, 44100u);
  EXPECT_TRUE(f.drained_errors().empty());

  // A second open replaces the first: only one stream is ever alive.
  f.open("Headphones", 512);
  EXPECT_EQ(*f.layer->alive, 1);
  EXPECT_EQ(f.info_now().device, "Headphones");
  EXPECT_EQ(f.info_now().buffer_range, std::nullopt);
  EXPECT_EQ(f.hello->load(), 2u);
}

TEST(AudioHost, ClampsTheFramesIntoTheDeviceRangeButRemembersThemAsRequested) {
  struct Case {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
    std::uint32_t requested, used;
  };
  const Case cases[] = {
      {std::pair(64u, 1024u), 16, 64},   {std::pair(64u, 1024u), 4096, 1024}, {std::pair(64u, 1024u), 300, 300},
      {std::nullopt, 333, 333},          {std::pair(512u, 128u), 100, 100},  // a reversed range is no range
  };
  for (const auto& c : cases) {
    HostFixture f;
    f.layer->configs["Speakers"].buffer_range = c.range;
    f.open(std::nullopt, c.requested);
    EXPECT_EQ(f.info_now().frames, c.used) << c.requested;
    EXPECT_EQ(f.layer->built.back().second, c.used);
    if (c.range && c.range->first > c.range->second) {
      EXPECT_EQ(f.info_now().buffer_range, std::nullopt);
    }
    // A reopen repeats the request as it was made.
    OUTPUT_LOST = true;
    f.host->check();
    EXPECT_EQ(f.last_served(), (HostRequest{HostRequest::OpenOutput{std::nullopt, c.requested}}));
  }
}

TEST(AudioHost, AFailedOpenReportsItsTextMovesHelloAndKeepsThePreviousRecord) {
  struct Case {
    const char* what;
    std::function<void(FakeLayer&)> break_it;
    std::optional<std::string> device;
    std::string text;
    bool keeps_output = false;  // a name no output has leaves the open output playing
  };
  const Case cases[] = {
      {"list", [](FakeLayer& l) { l.list_error = "no server"; }, std::nullopt, "No audio outputs: no server"},
      {"missing name", [](FakeLayer&) {}, "Nowhere", "That audio output is not available", true},
      {"input only", [](FakeLayer&) {}, "Microphone", "That audio output is not available", true},
      {"no default", [](FakeLayer& l) { l.default_id.reset(); }, std::nullopt, "That audio output is not available"},
      {"format", [](FakeLayer& l) { l.config_error = "busy"; }, std::nullopt, "The output has no usable format: busy"},
      {"build", [](FakeLayer& l) { l.build_error = "refused"; }, std::nullopt,
       "Could not open the output at 1024 frames: refused"},
      {"start", [](FakeLayer& l) { l.start_error = "stuck"; }, std::nullopt, "Could not start the output: stuck"},
  };
  for (const auto& c : cases) {
    HostFixture f;
    f.open("Headphones", 128);
    ASSERT_EQ(f.info_now().device, "Headphones");
    c.break_it(*f.layer);
    testing::internal::CaptureStderr();
    f.open(c.device, 8000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[audio] " + c.text + "\n"), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(f.drained_errors(), std::vector<std::string>{c.text}) << c.what;
    EXPECT_EQ(f.hello->load(), 2u) << c.what;
    EXPECT_EQ(f.host->output_open(), c.keeps_output) << c.what;
    EXPECT_EQ(*f.layer->alive, c.keeps_output ? 1 : 0) << c.what;
    EXPECT_EQ(f.info_now().device, "Headphones") << c.what;
    EXPECT_EQ(f.info_now().frames, 128u) << c.what;
  }
}

TEST(AudioHost, FailureTextsAreDroppedWhenNobodyListens) {
  HostFixture f;
  f.errors.second = Receiver<std::string>();
  f.layer->list_error = "gone";
  f.open(std::nullopt, 128);
  EXPECT_EQ(f.hello->load(), 1u);
}

TEST(AudioHost, ANameEqualToTheCurrentDeviceKeepsFollowingTheDefault) {
  HostFixture f;
  f.open(std::nullopt, 128);
  f.open("Speakers", 128);  // the current device, while following: the default again
  EXPECT_TRUE(FOLLOWS_DEFAULT_OUTPUT);
  EXPECT_EQ(f.layer->built.back().first, "Speakers");
  f.layer->default_id = 2;  // the system default moves; a reopen follows it
  OUTPUT_LOST = true;
  f.host->check();
  EXPECT_EQ(f.layer->built.back().first, "Headphones");
  EXPECT_EQ(f.last_served(), (HostRequest{HostRequest::OpenOutput{std::nullopt, 128}}));

  f.open("Speakers", 128);  // another device by name: no longer following
  EXPECT_FALSE(FOLLOWS_DEFAULT_OUTPUT);
  f.open("Speakers", 128);  // the current device while not following: opened by name
  EXPECT_FALSE(FOLLOWS_DEFAULT_OUTPUT);
  f.layer->default_id = 2;
  OUTPUT_LOST = true;
  f.host->check();
  EXPECT_EQ(f.layer->built.back().first, "Speakers");
  EXPECT_EQ(f.last_served(), (HostRequest{HostRequest::OpenOutput{"Speakers", 128}}));
}

TEST(AudioHost, HealthChecksReopenForTheFirstReasonThatHolds) {
  struct Case {
    const char* what;
    std::function<void(HostFixture&)> arrange;
    const char* reason;  // none: no reopen and no hello
  };
  const auto later = [](HostFixture& f, std::chrono::milliseconds by) { f.clock->advance(by); };
  const Case cases[] = {
      {"quiet", [&](HostFixture& f) { later(f, 2s); }, nullptr},
      {"lost", [&](HostFixture& f) { OUTPUT_LOST = true; later(f, 2s); }, "the output was lost"},
      {"lost beats changed",
       [&](HostFixture& f) {
         OUTPUT_LOST = true;
         f.layer->default_id = 2;
       },
       "the output was lost"},
      {"default changed", [&](HostFixture& f) { f.layer->default_id = 2; }, "the system's output changed"},
      {"default gone", [&](HostFixture& f) { f.layer->default_id.reset(); }, nullptr},
      {"default changed while named",
       [&](HostFixture& f) {
         f.open("Headphones", 128);
         f.layer->default_id = 2;
       },
       nullptr},
      {"wall jumps exactly 10 s", [&](HostFixture& f) { f.clock->wall_time += 10s; }, nullptr},
      {"wall jumps past 10 s", [&](HostFixture& f) { f.clock->wall_time += 10001ms; }, "the computer woke from sleep"},
      {"wall goes back", [&](HostFixture& f) { f.clock->wall_time -= 1h; }, nullptr},
      // Time the host spends waiting on the layer is not sleep.
      {"a look for the default takes 11 s",
       [&](HostFixture& f) { f.layer->on_look = [&f] { f.clock->wall_time += 11s; }; }, nullptr},
      {"the last open took 11 s",
       [&](HostFixture& f) {
         f.layer->on_look = [&f] { f.clock->wall_time += 11s; };
         f.open(std::nullopt, 128);
         f.layer->on_look = nullptr;
       },
       nullptr},
      {"silent but open exactly 10 s",
       [&](HostFixture& f) {
         f.clock->ms += 10000;
         LAST_CALLBACK_MS = 0;
       },
       nullptr},
      {"open long, last callback 1500 ms ago",
       [&](HostFixture& f) {
         f.clock->ms += 10001;
         LAST_CALLBACK_MS = f.clock->ms - 1500;
       },
       nullptr},
      {"open long, last callback 1501 ms ago",
       [&](HostFixture& f) {
         f.clock->ms += 10001;
         LAST_CALLBACK_MS = f.clock->ms - 1501;
       },
       "the output stopped asking for sound"},
      {"a default output again after an open that found none",
       [&](HostFixture& f) {
         f.layer->default_id.reset();
         f.open(std::nullopt, 256);  // another size: the open output does not do
         f.layer->default_id = 0;
       },
       "the system's output changed"},
      // The failure stays: the check tries the open again, quietly, and no reason fires.
      {"silent after a failed open",
       [&](HostFixture& f) {
         f.layer->list_error = "refused";
         f.open(std::nullopt, 256);  // another size: the open output does not do
         f.clock->ms += 20000;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    HostFixture f;
    f.open(std::nullopt, 128);
    c.arrange(f);
    f.drained_errors();
    const auto hello = f.hello->load();
    const auto builds = f.layer->built.size();
    testing::internal::CaptureStdout();
    f.host->check();
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.reason) {
      EXPECT_NE(out.find(std::string("[audio] ") + c.reason + " — opening the output again\n"), std::string::npos)
          << c.what << ": " << out;
      EXPECT_EQ(f.hello->load(), hello + 1) << c.what;
      EXPECT_EQ(f.layer->built.size(), builds + 1) << c.what;
      EXPECT_FALSE(OUTPUT_LOST) << c.what;
    } else {
      EXPECT_EQ(out.find("opening the output again"), std::string::npos) << c.what << ": " << out;
      EXPECT_EQ(f.hello->load(), hello) << c.what;
      EXPECT_EQ(f.layer->built.size(), builds) << c.what;
    }
  }
}

// A reopen that fails (a busy JACK server answers a listing with "device ID is invalid" now and
// then) is tried again at every check until an output opens. Each kind of failure is written and
// sent once, not once a try, and the pages are greeted again only when something changed.
TEST(AudioHost, AFailedReopenIsTriedAgainAtEveryCheckUntilAnOutputOpens) {
  const std::string invalid = "RtApiJack::getDeviceInfo: device ID is invalid!";
  struct Round {
    const char* what;
    std::vector<std::string> list_errors;  // the listings of this check that fail
    std::optional<std::string> build_error;
    std::optional<std::string> told;  // the failure written and sent at this check, if any
    bool open = false;
  };
  const Round rounds[] = {
      {"the output lost, its reopen's listing fails once", {invalid}, std::nullopt, "No audio outputs: " + invalid},
      {"the same failure again", {invalid}, std::nullopt, std::nullopt},
      {"and again", {invalid}, std::nullopt, std::nullopt},
      {"another kind of failure", {}, "refused", "Could not open the output at 128 frames: refused"},
      {"the device answers", {}, std::nullopt, std::nullopt, true},
      {"nothing to do once open", {}, std::nullopt, std::nullopt, true},
  };
  HostFixture f;
  f.open(std::nullopt, 128);
  ASSERT_TRUE(f.host->output_open());
  OUTPUT_LOST = true;
  std::uint64_t hello = f.hello->load();
  for (const auto& round : rounds) {
    f.layer->next_list_errors = round.list_errors;
    f.layer->build_error = round.build_error;
    f.clock->advance(2s);
    const auto builds = f.layer->built.size();
    testing::internal::CaptureStderr();
    f.host->check();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, round.told ? "[audio] " + *round.told + "\n" : "") << round.what;
    EXPECT_EQ(f.drained_errors(), round.told ? std::vector<std::string>{*round.told} : std::vector<std::string>{})
        << round.what;
    EXPECT_EQ(f.host->output_open(), round.open) << round.what;
    const bool tried = &round != &rounds[std::size(rounds) - 1];
    EXPECT_EQ(f.layer->built.size(), builds + (tried && round.list_errors.empty() ? 1 : 0)) << round.what;
    const bool changed = &round == &rounds[0] || round.told || (round.open && tried);
    EXPECT_EQ(f.hello->load(), hello + (changed ? 1 : 0)) << round.what;
    hello = f.hello->load();
  }
  EXPECT_EQ(f.info_now().device, "Speakers");
  EXPECT_EQ(f.info_now().frames, 128u);
  EXPECT_EQ(*f.layer->alive, 1);
}

// A server that comes back between a check's look at the default output (which still finds none)
// and its retry of the failed open: the retry opens the output, and the next check takes the
// default it opened for no change of output, so the sound does not drop out a second time.
TEST(AudioHost, AnOutputOpenedByARetryIsNotOpenedAgainAtTheNextCheck) {
  HostFixture f;
  f.open(std::nullopt, 128);
  ASSERT_TRUE(f.host->output_open());
  OUTPUT_LOST = true;
  f.layer->build_error = "refused";
  f.clock->advance(2s);
  testing::internal::CaptureStderr();
  f.host->check();  // the reopen fails
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(f.host->output_open());

  // The check's look finds no default; by the retry that follows, the server is back.
  f.layer->build_error.reset();
  f.layer->default_id.reset();
  int looks = 0;
  f.layer->on_look = [&] {
    if (++looks == 2) f.layer->default_id = 0;
  };
  f.clock->advance(2s);
  const auto builds = f.layer->built.size();
  f.host->check();
  f.layer->on_look = nullptr;
  ASSERT_TRUE(f.host->output_open());
  ASSERT_EQ(f.layer->built.size(), builds + 1);

  for (int later = 0; later < 3; ++later) {
    f.clock->advance(2s);
    testing::internal::CaptureStdout();
    f.host->check();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "check " << later;
  }
  EXPECT_EQ(f.layer->built.size(), builds + 1);
  EXPECT_TRUE(f.host->output_open());
}

TEST(AudioHost, ReasonsBeforeAnyOutputRequestAreClearedAndChangeNothing) {
  HostFixture f;
  OUTPUT_LOST = true;
  f.layer->default_id = 2;
  f.clock->wall_time += 1h;
  f.host->check();
  EXPECT_FALSE(OUTPUT_LOST);
  EXPECT_EQ(f.hello->load(), 0u);
  EXPECT_TRUE(f.layer->built.empty());
  // The default seen at that check is the one later checks compare with.
  f.open(std::nullopt, 128);
  f.host->check();
  EXPECT_EQ(f.layer->built.size(), 1u);
}

TEST(AudioHost, InputRequestsStillMoveTheHelloGeneration) {
  HostFixture f;
  f.host->handle({HostRequest::OpenInput{std::nullopt}});
  f.host->handle({HostRequest::CloseInput{}});
  EXPECT_EQ(f.hello->load(), 2u);
  EXPECT_TRUE(f.layer->built.empty());
}

// A host over RtAudio with an audio state, an output record, a hello counter and a failure
// channel of its own.
struct RtHost {
  std::shared_ptr<Guarded<AudioState>> audio = test_support::make_audio_state();
  std::shared_ptr<Guarded<EngineInfo>> info = std::make_shared<Guarded<EngineInfo>>();
  std::shared_ptr<std::atomic<std::uint64_t>> hello = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::pair<Sender<std::string>, Receiver<std::string>> errors = make_channel<std::string>();
  Host host{{audio, info, std::make_shared<input::InputHub>(), hello, errors.first}, rt_device_layer(), system_clock()};
};

TEST(AudioHost, OpensTheJackServerThroughRtAudioAndItsCallbacksRun) {
  test_support::JackServer server(48000, 256);
  {
    RtHost rt;
    auto& [audio, info, hello, errors, host] = rt;
    auto& failures = errors.second;
    testing::internal::CaptureStdout();
    host.handle({HostRequest::OpenOutput{std::nullopt, 256}});
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(failures.try_receive(), std::nullopt);
    ASSERT_TRUE(host.output_open());

    const EngineInfo opened = **info->lock();
    EXPECT_FALSE(opened.device.empty());
    EXPECT_NE(std::ranges::find(opened.devices, opened.device), opened.devices.end());
    EXPECT_EQ(opened.driver, "JACK");
    EXPECT_EQ(opened.sample_rate, 48000u);
    EXPECT_EQ(opened.frames, 256u);
    EXPECT_EQ(hello->load(), 1u);
    EXPECT_NE(out.find("[audio] " + opened.device + " · 48000 Hz · 256 frames · JACK\n"), std::string::npos) << out;
    EXPECT_EQ(default_output_name(), opened.device);
    EXPECT_EQ(output_device_names(), opened.devices);

    // The server calls the engine back: while the test holds the audio state, every buffer
    // counts as a lock miss.
    {
      auto held = audio->lock();
      const auto misses = LOCK_MISSES.load();
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (LOCK_MISSES.load() < misses + 5 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
      EXPECT_GE(LOCK_MISSES.load(), misses + 5);
    }

    test_support::JackProbe probe("listener");
    EXPECT_EQ(probe.listen_to("orvalune:"), 2);
  }
}

// A page that names an output no device has hears the device layer's text, and the JACK output
// that played goes on playing with its record unchanged.
TEST(AudioHost, ANameNoOutputHasLeavesTheJackOutputPlaying) {
  test_support::JackServer server(48000, 256);
  RtHost rt;
  auto& [audio, info, hello, errors, host] = rt;
  auto& failures = errors.second;
  host.handle({HostRequest::OpenOutput{std::nullopt, 256}});
  ASSERT_TRUE(host.output_open());
  const EngineInfo before = **info->lock();

  host.handle({HostRequest::OpenOutput{"No such output", 512}});
  EXPECT_EQ(failures.try_receive(), "That audio output is not available");
  EXPECT_EQ(hello->load(), 2u);
  EXPECT_TRUE(host.output_open());
  const EngineInfo after = **info->lock();
  EXPECT_EQ(after.device, before.device);
  EXPECT_EQ(after.frames, 256u);
  // Still called back, and its ports are still there to be heard.
  const auto stamp = LAST_CALLBACK_MS.load();
  EXPECT_TRUE(test_support::eventually([&] { return LAST_CALLBACK_MS.load() > stamp; }));
  test_support::JackProbe probe("listener");
  EXPECT_EQ(probe.listen_to("orvalune:"), 2);
}

// ---- the input ----

TEST(AudioHostInput, OpensTheDefaultInputAndItsBuffersReachTheMonitor) {
  HostFixture f;
  f.open("Headphones", 256);
  testing::internal::CaptureStdout();
  f.open_input(std::nullopt);
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[input] Microphone · 48000 Hz · 1 channel(s) · 0.0 ms\n"), std::string::npos) << out;
  ASSERT_EQ(f.layer->built_inputs, (std::vector<std::pair<std::string, std::uint32_t>>{{"Microphone", 256}}));
  ASSERT_TRUE(f.input_installed());
  const auto info = **f.hub->info.lock();
  EXPECT_EQ(info->name, "Microphone");
  EXPECT_EQ(info->devices, (std::vector<std::string>{"Microphone", "Line In"}));
  EXPECT_EQ(**f.hub->devices.lock(), info->devices);
  EXPECT_EQ(info->sample_rate, 48000u);
  EXPECT_EQ(info->channels, 1u);

  // The stream's callback owns the taps: a mono buffer arrives in the monitor as stereo, and its
  // latency is what the layer says.
  const std::vector<float> mono{0.5f, -0.25f};
  f.layer->capture(mono, 3ms);
  std::vector<float> monitored(4);
  input::pull_monitor(*(*f.audio->lock())->monitor, monitored);
  EXPECT_EQ(monitored, (std::vector<float>{0.5f, 0.5f, -0.25f, -0.25f}));
  EXPECT_EQ(std::bit_cast<float>(f.hub->stats_peak->load()), 0.5f);
  EXPECT_EQ(f.hello->load(), 2u);
}

TEST(AudioHostInput, OnlyADifferentDeviceReplacesTheOpenInput) {
  HostFixture f;
  f.open_input("Microphone");
  f.open_input(std::nullopt);   // the open one serves
  f.open_input("Microphone");   // the open one by name
  EXPECT_EQ(f.layer->built_inputs.size(), 1u);
  testing::internal::CaptureStdout();
  f.open_input("Line In");
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("[input] closed\n[input] Line In · 44100 Hz · 4 channel(s) · ")) << out;
  EXPECT_EQ(f.layer->built_inputs.size(), 2u);
  EXPECT_EQ(*f.layer->inputs_alive, 1);
  EXPECT_EQ((*f.hub->info.lock())->value().name, "Line In");
}

TEST(AudioHostInput, FramesComeFromTheOutputRecord) {
  struct Case {
    std::uint32_t output_frames;
    bool broken_record;
    const char* device;
    std::uint32_t asked;
  } cases[] = {
      {256, false, "Microphone", 256},  {16, false, "Microphone", 32},  // at least 32
      {0, true, "Microphone", 128},                                     // a broken record: 128
      {2048, false, "Line In", 1024},                                   // clamped into the range
  };
  for (const auto& c : cases) {
    HostFixture f;
    (*f.info->lock())->frames = c.output_frames;
    if (c.broken_record) f.info->mark_broken();
    f.open_input(c.device);
    ASSERT_EQ(f.layer->built_inputs.size(), 1u);
    EXPECT_EQ(f.layer->built_inputs[0].second, c.asked) << c.output_frames << " " << c.device;
  }
}

TEST(AudioHostInput, AFailedOpenSaysWhyAndLeavesNothingOpen) {
  struct Case {
    std::function<void(FakeLayer&)> fault;
    std::optional<std::string> device;
    const char* text;
  } cases[] = {
      {[](FakeLayer& l) { l.list_error = "gone"; }, std::nullopt, "No audio inputs: gone"},
      {[](FakeLayer&) {}, "Speakers", "That audio input is not available"},
      {[](FakeLayer&) {}, "Nope", "That audio input is not available"},
      {[](FakeLayer& l) { l.input_config_error = "odd"; }, std::nullopt, "The input has no usable format: odd"},
      {[](FakeLayer& l) { l.input_build_error = "busy"; }, std::nullopt, "Could not open the input: busy"},
      {[](FakeLayer& l) { l.input_start_error = "stuck"; }, std::nullopt, "Could not start the input: stuck"},
  };
  for (const auto& c : cases) {
    HostFixture f;
    c.fault(*f.layer);
    testing::internal::CaptureStderr();
    f.open_input(c.device);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("[input] ") + c.text + "\n"), std::string::npos) << err;
    EXPECT_EQ(f.drained_errors(), std::vector<std::string>{c.text});
    EXPECT_EQ(*f.layer->inputs_alive, 0) << c.text;
    EXPECT_TRUE(f.input_removed()) << c.text;
    EXPECT_EQ(f.hello->load(), 1u);
  }
}

// A request for another input that fails leaves the open one running as it was, as a failed
// output change does: a take recorded from it goes on.
TEST(AudioHostInput, AFailedChangeLeavesTheOpenInputAsItWas) {
  struct Case {
    std::function<void(FakeLayer&)> fault;
    const char* device;
    const char* text;
  } cases[] = {
      {[](FakeLayer&) {}, "Nowhere", "That audio input is not available"},
      {[](FakeLayer& l) { l.input_build_error = "busy"; }, "Line In", "Could not open the input: busy"},
      {[](FakeLayer& l) { l.input_start_error = "stuck"; }, "Line In", "Could not start the input: stuck"},
  };
  for (const auto& c : cases) {
    HostFixture f;
    f.open_input("Microphone");
    auto still = std::move(f.layer->capture);  // the open stream's callback, played by the test
    c.fault(*f.layer);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f.open_input(c.device);
    const auto out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.drained_errors(), std::vector<std::string>{c.text});
    EXPECT_EQ(out.find("[input] closed"), std::string::npos) << c.text;
    EXPECT_EQ(*f.layer->inputs_alive, 1) << c.text;
    ASSERT_TRUE(f.input_installed()) << c.text;
    EXPECT_EQ((*f.hub->info.lock())->value().name, "Microphone") << c.text;
    still(std::vector<float>{0.5f}, 3ms);
    std::vector<float> monitored(2);
    input::pull_monitor(*(*f.audio->lock())->monitor, monitored);
    EXPECT_EQ(monitored, (std::vector<float>{0.5f, 0.5f})) << c.text << ": the open input still monitors";
  }
}

TEST(AudioHostInput, CloseTakesTheInputOutOfEveryPlaceOnce) {
  HostFixture f;
  f.open_input(std::nullopt);
  f.hub->armed->store(true);
  testing::internal::CaptureStdout();
  f.host->handle({HostRequest::CloseInput{}});
  f.host->handle({HostRequest::CloseInput{}});  // nothing open: no line
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[input] closed\n");
  EXPECT_EQ(*f.layer->inputs_alive, 0);
  EXPECT_TRUE(f.input_removed());
  // What belongs to the take and the page stays.
  EXPECT_TRUE(f.hub->armed->load());
  EXPECT_FALSE((*f.hub->devices.lock())->empty());

  // A broken lock skips only its own step.
  f.open_input(std::nullopt);
  f.hub->ends.mark_broken();
  f.host->handle({HostRequest::CloseInput{}});
  EXPECT_FALSE((*f.audio->lock())->monitor.has_value());
  EXPECT_FALSE((*f.hub->info.lock())->has_value());
  EXPECT_EQ(*f.layer->inputs_alive, 0);
}

namespace {

// An audio state whose command ring of eight the test fills, as the control side would.
struct QueuedState {
  QueuedState() {
    auto [commands_in, commands_out] = make_ring<synth::Command>(8);
    auto [reports_in, reports_out] = make_ring<AudioReport>(4);
    auto [updates_in, updates_out] = make_ring<project::ProjectUpdate>(4);
    auto [retired_in, retired_out] = make_ring<project::Retired>(4);
    commands.emplace(std::move(commands_in));
    state = std::make_shared<Guarded<AudioState>>(std::move(commands_out), std::move(reports_in),
                                                  std::move(updates_out), std::move(retired_in));
  }
  bool push(synth::Command command) { return commands->try_push(std::move(command)); }
  std::optional<RingProducer<synth::Command>> commands;
  std::shared_ptr<Guarded<AudioState>> state;
};

}  // namespace

// No output drains the ring while none runs: the host applies what queued, note-ons dropped and
// settings kept, once the ring is half full and whenever an output opens, so the ring never stays
// full and no stale backlog of notes plays when sound comes back.
TEST(AudioHost, WhileNoOutputRunsQueuedCommandsApplyWithoutTheirNotes) {
  QueuedState queued;
  auto layer = std::make_shared<FakeLayer>();
  layer->build_error = "no sound server";
  auto info = std::make_shared<Guarded<EngineInfo>>();
  auto [errors_in, errors_out] = make_channel<std::string>();
  Host host({queued.state, info, std::make_shared<input::InputHub>(),
             std::make_shared<std::atomic<std::uint64_t>>(0), std::move(errors_in)},
            layer, std::make_shared<FakeClock>());
  auto [requests_in, requests_out] = make_channel<HostRequest>();
  std::thread thread([&host, requests = std::move(requests_out)]() mutable { host.run(std::move(requests)); });
  testing::internal::CaptureStderr();
  ASSERT_TRUE(requests_in.send({HostRequest::OpenOutput{std::nullopt, 256}}));  // fails: none runs

  for (int round = 0; round < 3; ++round) {  // three times the ring's size in all
    for (std::uint8_t pitch = 60; pitch < 64; ++pitch) ASSERT_TRUE(queued.push({synth::Command::NoteOn{pitch, 100}}));
    ASSERT_TRUE(queued.push({synth::Command::SetVolume{0.25f + 0.25f * round}}));
    ASSERT_TRUE(test_support::eventually([&] { return queued.commands->size() == 0; })) << "round " << round;
  }
  {
    auto state = queued.state->lock();
    EXPECT_EQ((*state)->synth.volume(), 0.75f);
    EXPECT_EQ((*state)->synth.active_voices(), 0u);
  }

  // Fewer than half wait for the next output, which finds them applied before it plays.
  ASSERT_TRUE(queued.push({synth::Command::NoteOn{70, 100}}));
  ASSERT_TRUE(queued.push({synth::Command::SetVolume{0.5f}}));
  layer->build_error.reset();
  ASSERT_TRUE(requests_in.send({HostRequest::OpenOutput{std::nullopt, 256}}));
  ASSERT_TRUE(test_support::eventually([&] { return queued.commands->size() == 0; }));
  {
    auto state = queued.state->lock();
    EXPECT_EQ((*state)->synth.volume(), 0.5f);
    EXPECT_EQ((*state)->synth.active_voices(), 0u);
  }
  { auto gone = std::move(requests_in); }
  thread.join();
  testing::internal::GetCapturedStderr();
}

// ---- reopens ----

// Each reopen costs the user a moment of silence, so only a request that asks for something other
// than the output that plays reopens it; the tray's restart and a lost output always do.
TEST(AudioHost, OnlyARequestThatChangesTheOpenOutputReopensIt) {
  struct Case {
    const char* what;
    std::function<void(HostFixture&)> ask;
    bool reopens;
  };
  const auto open = [](std::optional<std::string> device, std::uint32_t frames, Reopen reopen = Reopen::when_changed) {
    return [=](HostFixture& f) { f.host->handle({HostRequest::OpenOutput{device, frames, reopen}}); };
  };
  const Case cases[] = {
      {"the same default and frames", open(std::nullopt, 256), false},
      {"the current device by name while following", open("Speakers", 256), false},
      {"other frames", open(std::nullopt, 512), true},
      {"another device", open("Headphones", 256), true},
      {"the tray's restart", open(std::nullopt, 256, Reopen::always), true},
      {"after the output was lost", [&](HostFixture& f) { OUTPUT_LOST = true; open(std::nullopt, 256)(f); }, true},
  };
  for (const auto& c : cases) {
    HostFixture f;
    f.open(std::nullopt, 256);
    ASSERT_EQ(f.layer->built.size(), 1u);
    c.ask(f);
    EXPECT_EQ(f.layer->built.size(), c.reopens ? 2u : 1u) << c.what;
    EXPECT_EQ(*f.layer->alive, 1) << c.what;
    EXPECT_EQ(f.hello->load(), 2u) << c.what;  // served either way
  }
}

// A burst of output requests (a buffer slider dragged) waiting for the host is served as its
// newest one: one reopen instead of a second of silence per step, and the other requests keep
// their order around it.
TEST(AudioHost, OfTheOutputRequestsWaitingTogetherOnlyTheNewestIsServed) {
  HostFixture f;
  auto [requests_in, requests_out] = make_channel<HostRequest>();
  const auto before = f.requests_served().size();
  ASSERT_TRUE(requests_in.send({HostRequest::OpenOutput{std::nullopt, 16, Reopen::always}}));
  for (std::uint32_t frames = 17; frames < 116; ++frames) {
    ASSERT_TRUE(requests_in.send({HostRequest::OpenOutput{std::nullopt, frames}}));
    if (frames == 50) {
      ASSERT_TRUE(requests_in.send({HostRequest::OpenInput{std::nullopt}}));
    }
  }
  { auto gone = std::move(requests_in); }
  f.host->run(std::move(requests_out));  // serves what waits, then returns: every sender is gone

  EXPECT_EQ(f.layer->built, (std::vector<std::pair<std::string, std::uint32_t>>{{"Speakers", 115}}));
  const auto served = f.requests_served();
  const std::vector<HostRequest> expected{{HostRequest::OpenInput{std::nullopt}},
                                          {HostRequest::OpenOutput{std::nullopt, 115, Reopen::always}}};
  EXPECT_EQ(std::vector<HostRequest>(served.begin() + static_cast<std::ptrdiff_t>(before), served.end()), expected);
  EXPECT_EQ(f.hello->load(), 2u);
}

// ---- a JACK server that stalls ----

// A loaded desktop stalls the JACK server now and then, for a moment or past its client timeout,
// even while the output is being opened again ("Restart audio"). Whether the server then keeps
// the engine's client or drops it, the engine plays on and is heard after every stall, by the
// recorder that listened to it: a dropped output comes back through the usual loss and reopen,
// with its connections, and nothing asks libjack about a client it dropped.
TEST(AudioHost, AJackServerThatStallsAgainAndAgainIsHeardAfterEveryStall) {
  test_support::JackServer server(48000, 256, /*client_timeout_ms=*/100);
  test_support::AudioRig rig;
  auto info = std::make_shared<Guarded<EngineInfo>>();
  auto [errors_in, errors_out] = make_channel<std::string>();
  Host host({rig.audio, info, std::make_shared<input::InputHub>(), std::make_shared<std::atomic<std::uint64_t>>(0),
             std::move(errors_in)},
            rt_device_layer(), system_clock());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  host.handle({HostRequest::OpenOutput{std::nullopt, 256}});
  ASSERT_TRUE(host.output_open());
  test_support::JackProbe recorder("recorder");
  ASSERT_EQ(recorder.listen_to("orvalune:"), 2);

  const std::chrono::milliseconds stalls[] = {20ms, 250ms, 400ms, 60ms, 150ms, 600ms, 30ms, 250ms, 400ms};
  for (std::size_t round = 0; round < std::size(stalls); ++round) {
    OUTPUT_LOST.store(false);
    if (round % 3 == 2) {
      std::thread stall([&] { EXPECT_TRUE(server.stall(stalls[round])); });
      host.handle({HostRequest::OpenOutput{std::nullopt, 256, Reopen::always}});
      stall.join();
    } else {
      ASSERT_TRUE(server.stall(stalls[round])) << "round " << round;
    }
    // A dropped client is reported at once; the check that follows opens the output again.
    if (test_support::eventually([] { return OUTPUT_LOST.load(); }, 1s)) host.check();
    ASSERT_TRUE(host.output_open()) << "round " << round;
    rig.command(synth::Command::NoteOff{60});
    rig.command(synth::Command::NoteOn{60, 100});
    recorder.clear();
    EXPECT_TRUE(test_support::eventually([&] { return test_support::loudest(recorder.recorded(0)) > 0.0f; }, 20s))
        << "round " << round << ": the recorder hears nothing";
  }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
}
