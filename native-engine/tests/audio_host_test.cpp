// The audio host: output requests through a fake device layer (which device opens, what the output
// record says, the failure texts), the idle-time health checks driven by a fake clock, and one
// output opened for real through RtAudio on a private JACK dummy server.
#include "audio_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "input.hpp"
#include "spsc_ring.hpp"
#include "support/audio_rig.hpp"
#include "support/jack_server.hpp"

using namespace native_engine;
using namespace native_engine::audio;
using namespace std::chrono_literals;

namespace {

// A device layer that opens nothing: a list, a default, per-device configurations and failures to
// give on demand; it counts the streams that are alive.
class FakeLayer : public DeviceLayer {
public:
  // Each error text stays set until a test clears it, so every later call it governs fails with
  // that text. A build error still leaves the list and the formats working, which lets a test fail
  // one chosen stage of an open.
  std::optional<std::string> list_error;
  // The Microphone entry has no output side: it must stay out of the output names, and asking for
  // it by name as an output must fail.
  std::vector<LayerDevice> listed{{"Speakers", 0, true, false}, {"Microphone", 1, false, true}, {"Headphones", 2, true, false}};
  std::optional<unsigned> default_id = 0;
  std::map<std::string, DeviceConfig> configs{{"Speakers", {2, 44100, std::pair(64u, 1024u)}},
                                              {"Headphones", {2, 48000, std::nullopt}}};
  std::optional<std::string> config_error, build_error, start_error;
  std::vector<std::pair<std::string, std::uint32_t>> built;  // device and frames of each build
  // The count is shared with the streams rather than owned by the layer alone, so a stream's
  // destructor can still decrement it if the layer has already gone.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  std::expected<std::vector<LayerDevice>, std::string> devices() override {
    if (list_error) return std::unexpected(*list_error);
    return listed;
  }
  // Answers none both when the id is cleared and when it matches no listed device. Moving the id
  // imitates the user choosing another system output.
  std::optional<LayerDevice> default_output() override {
    for (const auto& device : listed)
      if (default_id && device.id == *default_id) return device;
    return std::nullopt;
  }
  std::optional<LayerDevice> default_input() override { return listed[1]; }
  std::expected<DeviceConfig, std::string> output_config(const LayerDevice& device) override {
    if (config_error) return std::unexpected(*config_error);
    // Throws for a device without an entry, such as Microphone, so a host that asked an input-only
    // device for its output format would fail the test.
    return configs.at(device.name);
  }
  std::expected<DeviceConfig, std::string> input_config(const LayerDevice&) override { return DeviceConfig{1, 48000, {}}; }
  std::expected<std::unique_ptr<LayerStream>, std::string> build_output(const LayerDevice& device,
                                                                        const DeviceConfig&, std::uint32_t frames,
                                                                        std::shared_ptr<Guarded<AudioState>>) override {
    // Recorded before the error is looked at, so refused builds count as attempts too.
    built.emplace_back(device.name, frames);
    if (build_error) return std::unexpected(*build_error);
    // The stream gets its own copy of the start error. A start failure therefore happens with a
    // stream already built and counted in `alive`, and the host has to destroy it for the count to
    // fall back.
    return std::make_unique<Stream>(alive, frames, start_error);
  }
  std::expected<std::unique_ptr<LayerStream>, std::string> build_input(const LayerDevice&, const DeviceConfig&,
                                                                      std::uint32_t frames, CaptureCallback,
                                                                      StreamErrorCallback) override {
    return std::make_unique<Stream>(alive, frames, std::nullopt);
  }

private:
  class Stream : public LayerStream {
  public:
    Stream(std::shared_ptr<int> alive, std::uint32_t frames, std::optional<std::string> start_error)
        : alive_(std::move(alive)), frames_(frames), start_error_(std::move(start_error)) {
      ++*alive_;
    }
    ~Stream() override { --*alive_; }
    std::expected<void, std::string> start() override {
      if (start_error_) return std::unexpected(*start_error_);
      return {};
    }
    std::uint32_t frames() const override { return frames_; }

  private:
    std::shared_ptr<int> alive_;
    std::uint32_t frames_;
    std::optional<std::string> start_error_;
  };
};

// The two times are separate fields so that a test can move one without the other: a wall jump
// alone stands for sleep, a monotonic step alone for a long-running output.
class FakeClock : public HostClock {
public:
  std::uint64_t ms = 100000;
  std::chrono::system_clock::time_point wall_time{std::chrono::hours(500000)};
  std::uint64_t monotonic_ms() override { return ms; }
  std::chrono::system_clock::time_point wall() override { return wall_time; }
  void advance(std::chrono::milliseconds both) {
    ms += static_cast<std::uint64_t>(both.count());
    wall_time += both;
  }
};

// The shared objects are declared before the host, so the host is destroyed first and they are all
// still there while it shuts down.
struct HostFixture {
  std::shared_ptr<FakeLayer> layer = std::make_shared<FakeLayer>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Guarded<AudioState>> audio = test_support::make_audio_state();
  std::shared_ptr<Guarded<EngineInfo>> info = std::make_shared<Guarded<EngineInfo>>();
  std::shared_ptr<std::atomic<std::uint64_t>> hello = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::pair<Sender<std::string>, Receiver<std::string>> errors = make_channel<std::string>();
  std::unique_ptr<Host> host;

  HostFixture() {
    // These three are globals that outlive a host, so each fixture puts them back before it builds
    // one; otherwise a lost output left by one test would trigger a reopen in the next.
    OUTPUT_LOST = false;
    LAST_CALLBACK_MS = 0;
    FOLLOWS_DEFAULT_OUTPUT = true;
    host = std::make_unique<Host>(
        Host::Links{audio, info, std::make_shared<input::InputHub>(), hello, errors.first}, layer, clock);
  }

  void open(std::optional<std::string> device, std::uint32_t frames) {
    host->handle({HostRequest::OpenOutput{std::move(device), frames}});
  }
  // The copy is made while the temporary lock is still held, so a test can compare several fields
  // of one consistent record without keeping the host out.
  EngineInfo info_now() { return **info->lock(); }
  // Empties the channel: a text is returned once, and a second call gives only what arrived since.
  std::vector<std::string> drained_errors() {
    std::vector<std::string> texts;
    while (auto text = errors.second.try_receive()) texts.push_back(std::move(*text));
    return texts;
  }
  // Reads the last entry of a log that is reached without going through this host, so a request
  // must have been served first and only the newest entry says something about this test.
  HostRequest last_served() { return requests_served().back(); }
};

}  // namespace

TEST(AudioHost, OpensTheDefaultOutputAndDescribesItInTheOutputRecord) {
  HostFixture f;
  testing::internal::CaptureStdout();
  f.open(std::nullopt, 256);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_NE(out.find("[audio] Speakers · 44100 Hz · 256 frames · WASAPI\n"), std::string::npos) << out;
  const auto info = f.info_now();
  EXPECT_EQ(info.device, "Speakers");
  // Names keep the order of the layer's list, with the input-only device left out.
  EXPECT_EQ(info.devices, (std::vector<std::string>{"Speakers", "Headphones"}));
  EXPECT_EQ(info.driver, "WASAPI");
  EXPECT_EQ(info.buffer_range, std::optional(std::pair(64u, 1024u)));
  EXPECT_EQ(info.sample_rate, 44100u);
  EXPECT_EQ(info.frames, 256u);
  EXPECT_EQ(f.hello->load(), 1u);
  EXPECT_TRUE(f.host->output_open());
  EXPECT_TRUE(FOLLOWS_DEFAULT_OUTPUT);
  // The audio state starts at 48000, so 44100 here shows that the open passed the device's rate
  // on. The sound source keeps its own copy behind a second lock and must agree.
  EXPECT_EQ((*f.audio->lock())->rate, 44100u);
  EXPECT_EQ((*(*f.audio->lock())->sound->current.lock())->rate, 44100u);
  EXPECT_TRUE(f.drained_errors().empty());

  // A second open replaces the first: only one stream is ever alive.
  f.open("Headphones", 512);
  EXPECT_EQ(*f.layer->alive, 1);
  EXPECT_EQ(f.info_now().device, "Headphones");
  // Headphones reports no range, so the 64 to 1024 of the previous device must not linger in the
  // record.
  EXPECT_EQ(f.info_now().buffer_range, std::nullopt);
  EXPECT_EQ(f.hello->load(), 2u);
}

TEST(AudioHost, ClampsTheFramesIntoTheDeviceRangeButRemembersThemAsRequested) {
  struct Case {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
    std::uint32_t requested, used;
  };
  // With a range of 64 to 1024, a request for 16 opens at 64, 4096 opens at 1024 and 300 passes
  // unchanged. Without a usable range the request is taken as it is.
  const Case cases[] = {
      {std::pair(64u, 1024u), 16, 64},   {std::pair(64u, 1024u), 4096, 1024}, {std::pair(64u, 1024u), 300, 300},
      {std::nullopt, 333, 333},          {std::pair(512u, 128u), 100, 100},  // a reversed range is no range
  };
  for (const auto& c : cases) {
    HostFixture f;
    f.layer->configs["Speakers"].buffer_range = c.range;
    f.open(std::nullopt, c.requested);
    EXPECT_EQ(f.info_now().frames, c.used) << c.requested;
    // The record and the stream must agree: the layer is given the clamped count, not the
    // requested one.
    EXPECT_EQ(f.layer->built.back().second, c.used);
    if (c.range && c.range->first > c.range->second) {
      EXPECT_EQ(f.info_now().buffer_range, std::nullopt);
    }
    // A reopen repeats the request as it was made.
    OUTPUT_LOST = true;
    // The lost flag makes the check open the output again, which puts the repeated request at the
    // end of the served log.
    f.host->check();
    // Asking for 16 is repeated as 16, not as the 64 that was used, so a reopen that lands on a
    // device with another range is clamped afresh from the user's own figure.
    EXPECT_EQ(f.last_served(), (HostRequest{HostRequest::OpenOutput{std::nullopt, c.requested}}));
  }
}

TEST(AudioHost, AFailedOpenReportsItsTextMovesHelloAndKeepsThePreviousRecord) {
  struct Case {
    const char* what;
    std::function<void(FakeLayer&)> break_it;
    std::optional<std::string> device;
    std::string text;
  };
  // The cases follow the stages of an open in order: list, choice of device, format, build, start.
  // Each stage has its own text, and the layer's reason is appended where there is one.
  const Case cases[] = {
      {"list", [](FakeLayer& l) { l.list_error = "no server"; }, std::nullopt, "No audio outputs: no server"},
      {"missing name", [](FakeLayer&) {}, "Nowhere", "That audio output is not available"},
      {"input only", [](FakeLayer&) {}, "Microphone", "That audio output is not available"},
      {"no default", [](FakeLayer& l) { l.default_id.reset(); }, std::nullopt, "That audio output is not available"},
      {"format", [](FakeLayer& l) { l.config_error = "busy"; }, std::nullopt, "The output has no usable format: busy"},
      {"build", [](FakeLayer& l) { l.build_error = "refused"; }, std::nullopt,
       "Could not open the output at 1024 frames: refused"},
      {"start", [](FakeLayer& l) { l.start_error = "stuck"; }, std::nullopt, "Could not start the output: stuck"},
  };
  for (const auto& c : cases) {
    HostFixture f;
    // A good open comes first, so there is a live stream to lose and a record to keep.
    f.open("Headphones", 128);
    ASSERT_EQ(f.info_now().device, "Headphones");
    c.break_it(*f.layer);
    testing::internal::CaptureStderr();
    // The 8000 frames exceed the 1024 that Speakers allows, which is why the build failure names
    // 1024: the text reports the clamped count that was tried.
    f.open(c.device, 8000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[audio] " + c.text + "\n"), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(f.drained_errors(), std::vector<std::string>{c.text}) << c.what;
    // One step for the good open and one for the failed one, so whoever watches the generation
    // also learns of failures.
    EXPECT_EQ(f.hello->load(), 2u) << c.what;
    EXPECT_FALSE(f.host->output_open()) << c.what;
    // The old stream is gone even when the device list itself fails, so a failed open leaves
    // silence rather than the previous output.
    EXPECT_EQ(*f.layer->alive, 0) << c.what;
    EXPECT_EQ(f.info_now().device, "Headphones") << c.what;
    EXPECT_EQ(f.info_now().frames, 128u) << c.what;
  }
}

TEST(AudioHost, FailureTextsAreDroppedWhenNobodyListens) {
  HostFixture f;
  // Assigning an unconnected receiver destroys the real one, which leaves the host's sender with
  // no listener. The failed open must still finish and move the generation.
  f.errors.second = Receiver<std::string>();
  f.layer->list_error = "gone";
  f.open(std::nullopt, 128);
  EXPECT_EQ(f.hello->load(), 1u);
}

TEST(AudioHost, ANameEqualToTheCurrentDeviceKeepsFollowingTheDefault) {
  HostFixture f;
  f.open(std::nullopt, 128);
  // Following is judged against the device in use: while the default is followed, naming that same
  // device changes nothing, and the later reopen carries no name.
  f.open("Speakers", 128);  // the current device, while following: the default again
  EXPECT_TRUE(FOLLOWS_DEFAULT_OUTPUT);
  EXPECT_EQ(f.layer->built.back().first, "Speakers");
  f.layer->default_id = 2;  // the system default moves; a reopen follows it
  OUTPUT_LOST = true;
  f.host->check();
  EXPECT_EQ(f.layer->built.back().first, "Headphones");
  EXPECT_EQ(f.last_served(), (HostRequest{HostRequest::OpenOutput{std::nullopt, 128}}));

  // The device in use is now Headphones, so the same name that kept following above ends it here.
  f.open("Speakers", 128);  // another device by name: no longer following
  EXPECT_FALSE(FOLLOWS_DEFAULT_OUTPUT);
  f.open("Speakers", 128);  // the current device while not following: opened by name
  EXPECT_FALSE(FOLLOWS_DEFAULT_OUTPUT);
  // The default still points to Headphones, so reopening on Speakers shows that the stored name
  // wins over the system's choice.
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
    // Also picks the branch of assertions below: null expects the check to leave the generation
    // and the build count alone.
    const char* reason;  // none: no reopen and no hello
  };
  const auto later = [](HostFixture& f, std::chrono::milliseconds by) { f.clock->advance(by); };
  // Each arrangement starts from an output opened on Speakers at 100000 ms. Both limits are
  // exclusive. A wall jump of 10000 ms is ignored and 10001 ms counts as waking. Silence counts
  // only once the output has been open for more than 10000 ms and the last callback is more than
  // 1500 ms old, so 1500 passes and 1501 reopens. Without the first condition a freshly opened
  // device would be reopened before its first callback.
  const Case cases[] = {
      {"quiet", [&](HostFixture& f) { later(f, 2s); }, nullptr},
      {"lost", [&](HostFixture& f) { OUTPUT_LOST = true; later(f, 2s); }, "the output was lost"},
      {"lost beats changed",
       [&](HostFixture& f) {
         // Two reasons hold at once here; the check must name the loss and still open the output
         // only once.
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
      {"silent after a failed open",
       [&](HostFixture& f) {
         // With no output open there is nothing that could ask for sound, so 20 s of silence must
         // not turn a failed open into endless retries.
         f.layer->build_error = "refused";
         f.open(std::nullopt, 128);
         f.layer->build_error.reset();
         f.clock->ms += 20000;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    HostFixture f;
    f.open(std::nullopt, 128);
    c.arrange(f);
    // Throws away the text that the failed open above leaves in the channel.
    f.drained_errors();
    // Both counts are taken after the arrangement, because some arrangements open outputs
    // themselves and only what the check does is to be measured.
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
      // The flag must be cleared by the reopen, or the next check would open the output once more.
      EXPECT_FALSE(OUTPUT_LOST) << c.what;
    } else {
      EXPECT_EQ(out.find("opening the output again"), std::string::npos) << c.what << ": " << out;
      EXPECT_EQ(f.hello->load(), hello) << c.what;
      EXPECT_EQ(f.layer->built.size(), builds) << c.what;
    }
  }
}

// Three reasons hold together, but there is no earlier request to repeat, so the check consumes
// them without building a stream or moving the generation.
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
  // The default was already Headphones at the first check and the wall jump was used up there, so
  // this check finds nothing new and the single build is the explicit open.
  f.host->check();
  EXPECT_EQ(f.layer->built.size(), 1u);
}

// Opening and closing an input each move the generation by one, and neither may touch the output.
TEST(AudioHost, InputRequestsStillMoveTheHelloGeneration) {
  HostFixture f;
  f.host->handle({HostRequest::OpenInput{std::nullopt}});
  f.host->handle({HostRequest::CloseInput{}});
  EXPECT_EQ(f.hello->load(), 2u);
  EXPECT_TRUE(f.layer->built.empty());
}

TEST(AudioHost, OpensTheJackServerThroughRtAudioAndItsCallbacksRun) {
  // Declared first so that it is destroyed last: the host in the inner block closes its stream
  // while the server is still running.
  test_support::JackServer server(48000, 256);
  auto audio = test_support::make_audio_state();
  auto info = std::make_shared<Guarded<EngineInfo>>();
  auto hello = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [errors, failures] = make_channel<std::string>();
  {
    Host host({audio, info, std::make_shared<input::InputHub>(), hello, errors}, rt_device_layer(), system_clock());
    testing::internal::CaptureStdout();
    host.handle({HostRequest::OpenOutput{std::nullopt, 256}});
    const std::string out = testing::internal::GetCapturedStdout();
    // Checked before the record is read, so a failed open shows its own text instead of a row of
    // mismatched fields.
    ASSERT_EQ(failures.try_receive(), std::nullopt);
    ASSERT_TRUE(host.output_open());

    const EngineInfo opened = **info->lock();
    EXPECT_FALSE(opened.device.empty());
    EXPECT_NE(std::ranges::find(opened.devices, opened.device), opened.devices.end());
    EXPECT_EQ(opened.driver, "WASAPI");
    EXPECT_EQ(opened.sample_rate, 48000u);
    EXPECT_EQ(opened.frames, 256u);
    EXPECT_EQ(hello->load(), 1u);
    EXPECT_NE(out.find("[audio] " + opened.device + " · 48000 Hz · 256 frames · WASAPI\n"), std::string::npos) << out;
    // These ask for the devices again, apart from the host's record, and must give the same names.
    EXPECT_EQ(default_output_name(), opened.device);
    EXPECT_EQ(output_device_names(), opened.devices);

    // The server calls the engine back: while the test holds the audio state, every buffer
    // counts as a lock miss.
    {
      // The callback does not wait for a busy audio state, so holding it here makes each buffer
      // visible as a miss without rendering anything.
      auto held = audio->lock();
      const auto misses = LOCK_MISSES.load();
      // Five buffers of 256 frames at 48000 Hz take about 27 ms; the long deadline only keeps a
      // stalled server from hanging the test.
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (LOCK_MISSES.load() < misses + 5 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
      EXPECT_GE(LOCK_MISSES.load(), misses + 5);
    }

    test_support::JackProbe probe("listener");
    EXPECT_EQ(probe.listen_to("orvalune:"), 2);
  }
}
