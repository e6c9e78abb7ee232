// The audio host over a private PulseAudio server, as the program runs it: the output opens on the
// server's default sink and names it "PulseAudio"; a server killed while the transport runs is an
// output loss after which nothing renders (the transport stays, the process idles) and the output
// opens again once the server is back, playing on from where it was; a server that starts after
// the host is found at the next check; the output latency follows the requested buffer.
#include "audio/audio_host.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "input/input.hpp"
#include "support/audio_rig.hpp"
#include "support/eventually.hpp"
#include "support/jack_server.hpp"
#include "support/pulse_server.hpp"

using namespace native_engine;
using namespace native_engine::audio;
using namespace std::chrono_literals;
using test_support::PulseServer;

namespace {

struct PulseHost {
  test_support::AudioRig rig;
  std::shared_ptr<Guarded<EngineInfo>> info = std::make_shared<Guarded<EngineInfo>>();
  std::shared_ptr<std::atomic<std::uint64_t>> hello = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::pair<Sender<std::string>, Receiver<std::string>> errors = make_channel<std::string>();
  Host host{{rig.audio, info, std::make_shared<input::InputHub>(), hello, errors.first}, rt_device_layer(),
            system_clock()};

  PulseHost() {
    OUTPUT_LOST = false;
    LAST_CALLBACK_MS = 0;
  }
  void open(std::uint32_t frames) { host.handle({HostRequest::OpenOutput{std::nullopt, frames}}); }
  EngineInfo info_now() { return **info->lock(); }
  double position() { return (*rig.audio->lock())->position; }
  // The output delay of the newest status record, in ms; none while nothing rendered.
  std::optional<float> newest_latency_ms() {
    std::optional<float> newest;
    for (const auto& report : rig.drain_reports())
      if (report.kind == 0) newest = report.latency_ms;
    return newest;
  }
};

// Processor time this process spent, user and system.
std::chrono::microseconds pulse_cpu_used() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return std::chrono::duration_cast<std::chrono::microseconds>(of(usage.ru_utime) + of(usage.ru_stime));
}

}  // namespace

TEST(AudioHostOverPulse, AServerKilledWhilePlayingIsALossAndPlaysOnFromWhereItWasOnceBack) {
  PulseServer server;
  PulseHost h;
  h.open(256);
  ASSERT_TRUE(h.host.output_open()) << h.errors.second.try_receive().value_or("");
  EXPECT_EQ(h.info_now().driver, "PulseAudio");
  EXPECT_EQ(h.info_now().device, PulseServer::sink_description);
  ASSERT_TRUE(h.rig.commands.try_push(synth::Command{synth::Command::Play{0.0}}));
  ASSERT_TRUE(test_support::eventually([&] { return h.position() > 0.5; }));

  testing::internal::CaptureStderr();
  server.kill();
  ASSERT_TRUE(test_support::eventually([&] { return OUTPUT_LOST.load(); }));
  std::this_thread::sleep_for(200ms);
  // Nothing renders without a server: the transport stays and the process idles.
  const double at = h.position();
  const auto cpu_before = pulse_cpu_used();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(pulse_cpu_used() - cpu_before, 500ms) << "the output spins without its server";
  EXPECT_NEAR(h.position(), at, 0.01) << "the transport ran on without an output";
  h.host.check();  // lost: the reopen finds no server
  EXPECT_FALSE(h.host.output_open());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[audio] the PulseAudio server ended the output: "), std::string::npos) << err;

  server.start();
  test_support::PulseRecording recording(server);
  const auto back = std::chrono::steady_clock::now();
  h.host.check();  // the failed open is tried again
  ASSERT_TRUE(h.host.output_open());
  ASSERT_TRUE(h.rig.commands.try_push(synth::Command{synth::Command::NoteOn{69, 110}}));
  EXPECT_EQ(h.info_now().driver, "PulseAudio");
  ASSERT_TRUE(test_support::eventually([&] { return test_support::loudest(recording.samples()) > 0.01f; }, 5s))
      << "not heard again within 5 s";
  ASSERT_TRUE(test_support::eventually([&] { return h.position() > at + 0.2; }));
  const double since_back = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  EXPECT_LE(h.position(), at + since_back + 0.1) << "the transport jumped";
}

TEST(AudioHostOverPulse, AServerThatStartsAfterTheHostIsOpenedAtTheNextCheck) {
  PulseServer server({.start = false});
  PulseHost h;
  h.open(256);
  EXPECT_FALSE(h.host.output_open());
  EXPECT_EQ(h.errors.second.try_receive(), std::optional<std::string>("That audio output is not available"));
  server.start();
  h.host.check();
  ASSERT_TRUE(h.host.output_open());
  EXPECT_EQ(h.info_now().driver, "PulseAudio");
  EXPECT_EQ(h.info_now().sample_rate, 48000u);
}

// What the pages see as `outputLatencyMs` is the server's own latency, and a buffer change reaches it.
TEST(AudioHostOverPulse, TheOutputLatencyFollowsTheBuffer) {
  PulseServer server;
  PulseHost h;
  std::map<std::uint32_t, float> latency;
  for (std::uint32_t frames : {256u, 4096u, 256u}) {
    h.open(frames);
    ASSERT_TRUE(h.host.output_open());
    EXPECT_EQ(h.info_now().frames, frames);
    h.rig.drain_reports();
    std::this_thread::sleep_for(300ms);  // the first requests fill the server's buffer from empty
    h.rig.drain_reports();
    std::optional<float> newest;
    ASSERT_TRUE(test_support::eventually([&] { return (newest = h.newest_latency_ms()).has_value(); }));
    latency[frames] = *newest;
  }
  EXPECT_GT(latency[256], 0.0f);
  EXPECT_LT(latency[256], 200.0f);
  EXPECT_GT(latency[4096], latency[256]);
}
