// The whole engine on a real PipeWire server, steered by a page: the output it opens first, what
// hello and stats say of it, a page's buffer choice reaching the graph, a note heard in the sink;
// the server killed and back while a project plays, and a server that starts after the engine.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/pipewire_server.hpp"
#include "support/served_engine.hpp"

using test_support::eventually;
using test_support::MonitorRecording;
using test_support::Page;
using test_support::PipeWireOptions;
using test_support::PipeWireServer;
using test_support::ServedEngine;

namespace {

std::string node_latency_of_engine(const PipeWireServer& server) {
  const auto dump = nlohmann::json::parse(server.dump(), nullptr, false);
  if (!dump.is_array()) return {};
  for (const auto& object : dump) {
    const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
    if (props.value("node.name", "") == "orvalune-engine") return props.value("node.latency", "");
  }
  return {};
}

float loudest(const std::vector<float>& samples) {
  float peak = 0;
  for (const float sample : samples) peak = std::max(peak, std::fabs(sample));
  return peak;
}

}  // namespace

TEST(PipeWireEngine, APageHearsItsNoteOnTheGraphAndItsBufferChoiceReachesIt) {
  PipeWireServer server;
  MonitorRecording monitor(server, server.options().sinks.front(), 48000);
  ServedEngine engine(test_support::local_dev({.frames = "256"}));
  ASSERT_TRUE(engine.settled());
  Page page(engine.port());
  ASSERT_TRUE(page.open());
  const auto hello = page.read_type("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(nlohmann::json::parse(*hello).value("driver", ""), "PipeWire low latency · 5.3 ms periods") << *hello;
  EXPECT_TRUE(eventually([&] { return node_latency_of_engine(server) == "256/48000"; }));

  // The output latency is the server's figure for the stream plus the period, never 0.
  double latency_ms = 0;
  for (int i = 0; i < 40 && latency_ms < 5.3; ++i) {
    const auto stats = page.read_type("stats");
    ASSERT_TRUE(stats);
    latency_ms = nlohmann::json::parse(*stats).value("outputLatencyMs", 0.0);
  }
  EXPECT_GE(latency_ms, 5.3);  // 256 frames at 48 kHz are 5.33 ms

  ASSERT_TRUE(page.send(R"({"type":"setBuffer","frames":128})"));
  EXPECT_TRUE(eventually([&] { return node_latency_of_engine(server) == "128/48000"; }));
  std::optional<unsigned> quantum;
  EXPECT_TRUE(eventually([&] {
    quantum = server.quantum();
    return quantum && *quantum + 1 >= 128 && *quantum <= 129;
  })) << quantum.value_or(0);

  ASSERT_TRUE(page.send(R"({"type":"noteOn","pitch":69,"velocity":110})"));
  EXPECT_TRUE(eventually([&] { return loudest(monitor.left()) > 0.05f; }, std::chrono::seconds(60)));
  ASSERT_TRUE(page.send(R"({"type":"noteOff","pitch":69})"));
}

namespace {

// Processor time this process (the engine and the test) spent, user and system.
std::chrono::microseconds process_cpu_used() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return std::chrono::duration_cast<std::chrono::microseconds>(of(usage.ru_utime) + of(usage.ru_stime));
}

double transport_of(ServedEngine& engine) { return (*engine.shared().audio.state->lock())->position; }

std::string driver_of(ServedEngine& engine) { return (*engine.shared().audio.info->lock())->driver; }

// A project of one lane holding A3 for a minute, played from the start.
void play_a_long_note(ServedEngine& engine, Page& page) {
  ASSERT_TRUE(page.send(R"({"type":"setProject","project":{"lanes":[{"id":"a","gain":1,"pan":0,"mute":false,)"
                        R"("solo":false,"instrument":{"kind":"synth","preset":"keys"},)"
                        R"("notes":[{"on":0.0,"off":60.0,"pitch":57,"velocity":100}]}]}})"));
  ASSERT_TRUE(eventually([&] { return (*engine.shared().project.document.lock())->has_value(); }));
  ASSERT_TRUE(page.send(R"({"type":"play","from":0})"));
}

// Generous periods: the engine runs under the sanitizers on a loaded machine, and what is asked
// here is whether the sound comes back, not how soon a note sounds.
constexpr const char* restart_frames = "1024";
constexpr unsigned restart_latency = 1024;

}  // namespace

// The server killed while a project plays: nothing renders and the engine idles while it is away,
// the health check opens the output again once it is back (a server still starting, with no sink
// yet, is tried again), and the project is heard again from where it stopped.
TEST(PipeWireEngine, AProjectIsHeardAgainFromWhereItWasWhenTheKilledServerIsBack) {
  PipeWireServer server;
  ServedEngine engine(test_support::local_dev({.frames = restart_frames}));
  ASSERT_TRUE(engine.settled());
  ASSERT_TRUE(eventually([&] { return driver_of(engine).starts_with("PipeWire"); })) << driver_of(engine);
  Page page(engine.port());
  ASSERT_TRUE(page.open());
  ASSERT_TRUE(page.read_type("hello"));
  {
    MonitorRecording monitor(server, server.options().sinks.front(), 48000, restart_latency);
    play_a_long_note(engine, page);
    ASSERT_TRUE(eventually([&] { return loudest(monitor.left()) > 0.05f; }, std::chrono::seconds(60)));
    ASSERT_TRUE(eventually([&] { return transport_of(engine) > 1.0; }));
  }

  server.kill();
  // The transport stops with the output; a second later it still stands and the engine idles.
  double at = transport_of(engine);
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double now = transport_of(engine);
    const bool stands = now == at;
    at = now;
    return stands;
  })) << "the transport runs on without a server";
  const auto cpu_before = process_cpu_used();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto cpu_away = process_cpu_used() - cpu_before;
  EXPECT_LT(cpu_away, std::chrono::milliseconds(500)) << "the engine spins without its server";
  EXPECT_NEAR(transport_of(engine), at, 0.01) << "the transport ran on without an output";

  server.start();
  const auto back = std::chrono::steady_clock::now();
  MonitorRecording monitor(server, server.options().sinks.front(), 48000, restart_latency);
  ASSERT_TRUE(eventually([&] { return loudest(monitor.left()) > 0.05f; }, std::chrono::seconds(60)))
      << "never heard again; the output is " << driver_of(engine);
  const double heard_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::printf("heard again %.1f s after the server was back; %.0f ms of processor time in the second away\n",
              heard_after, std::chrono::duration<double, std::milli>(cpu_away).count());
  // Five seconds is the aim (the health check runs every two); the bound leaves room for a
  // loaded machine.
  EXPECT_LE(heard_after, 15.0);
  EXPECT_TRUE(driver_of(engine).starts_with("PipeWire")) << driver_of(engine);
  // Played on from where it stopped, not from where it would have been.
  const double since_back = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  EXPECT_GE(transport_of(engine), at);
  EXPECT_LE(transport_of(engine), at + since_back + 0.5) << "the transport jumped";
}

TEST(PipeWireEngine, AServerThatStartsAfterTheEngineIsHeardOnceItIsUp) {
  PipeWireServer server(PipeWireOptions{.start = false});
  ServedEngine engine(test_support::local_dev({.frames = restart_frames}));
  ASSERT_TRUE(engine.settled());
  EXPECT_FALSE(driver_of(engine).starts_with("PipeWire")) << driver_of(engine);
  Page page(engine.port());
  ASSERT_TRUE(page.open());
  ASSERT_TRUE(page.read_type("hello"));

  server.start();
  const auto up = std::chrono::steady_clock::now();
  MonitorRecording monitor(server, server.options().sinks.front(), 48000, restart_latency);
  // A note played while no output runs is not kept for later: the page plays once the output is open.
  ASSERT_TRUE(eventually([&] { return driver_of(engine).starts_with("PipeWire"); }, std::chrono::seconds(60)))
      << "the output never opened on the server: " << driver_of(engine);
  ASSERT_TRUE(page.send(R"({"type":"noteOn","pitch":69,"velocity":110})"));
  ASSERT_TRUE(eventually([&] { return loudest(monitor.left()) > 0.05f; }, std::chrono::seconds(60)))
      << "never heard; the output is " << driver_of(engine);
  const double heard_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count();
  std::printf("heard %.1f s after the server was up\n", heard_after);
  EXPECT_LE(heard_after, 15.0);
  EXPECT_EQ(driver_of(engine), "PipeWire low latency · 21.3 ms periods");
  ASSERT_TRUE(page.send(R"({"type":"noteOff","pitch":69})"));
}
