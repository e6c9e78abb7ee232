// The whole engine on a real PipeWire server, steered by a page: the output it opens first, what
// hello and stats say of it, a page's buffer choice reaching the graph, a note heard in the sink.
#include <gtest/gtest.h>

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
