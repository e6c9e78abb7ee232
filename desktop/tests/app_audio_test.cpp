// The desktop program over a real sound server: a private JACK dummy server, the engine's output
// ports heard by a JACK client, pages talking to the engine over WebSocket.
#include "support/running_app.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/jack_server.hpp"
#include "support/served_engine.hpp"
#include "support/test_engine.hpp"

namespace {

using test_support::count_of;
using test_support::eventually;
using test_support::JackProbe;
using test_support::JackServer;
using test_support::loudest;
using test_support::Page;
using test_support::playing;
using test_support::RunningApp;

constexpr auto patient = std::chrono::seconds(40);
const std::string hello_start = R"({"type":"hello")";

// The number after "<key>": in a message, none when the key is missing.
std::optional<double> number_in(const std::string& message, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  const auto at = message.find(marker);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(message.c_str() + at + marker.size(), nullptr);
}

// A stats message whose `key` satisfies `wanted`, within a few dozen ticks.
template <class Wanted>
std::optional<double> stats_until(Page& page, const std::string& key, Wanted&& wanted) {
  for (int tick = 0; tick < 400; ++tick) {
    auto stats = page.read_type("stats");
    if (!stats) return std::nullopt;
    auto value = number_in(*stats, key);
    if (value && wanted(*value)) return value;
  }
  return std::nullopt;
}

TEST(AppAudio, PlaysToJackAndReportsTheOutput) {
  SKIP_WITHOUT_APP();
  JackServer server;  // before the program, which finds it through JACK_DEFAULT_SERVER
  RunningApp running;
  ASSERT_TRUE(playing(running));

  Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  auto hello = page.read_type("hello");
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->find(R"("sampleRate":48000,"bufferFrames":256,)"), std::string::npos) << *hello;
  EXPECT_NE(hello->find(R"("outputDevice":"system","outputDevices":["system"],"driver":"JACK")"), std::string::npos)
      << *hello;

  JackProbe probe("listener");
  ASSERT_TRUE(eventually([&] { return probe.listen_to("orvalune") >= 2; }, patient));
  ASSERT_TRUE(probe.wait_for_frames(48000 / 4, std::chrono::milliseconds(20000)));
  EXPECT_EQ(loudest(probe.recorded(0)), 0.0f) << "sound before any note";

  ASSERT_TRUE(page.send(R"({"type":"noteOn","pitch":60,"velocity":110})"));
  EXPECT_TRUE(eventually([&] { return loudest(probe.recorded(0)) > 0.01f && loudest(probe.recorded(1)) > 0.01f; },
                         patient));
  EXPECT_TRUE(stats_until(page, "voices", [](double voices) { return voices >= 1; }));
  ASSERT_TRUE(page.send(R"({"type":"noteOff","pitch":60})"));

  // The transport runs on the output's callbacks: the position moves with an empty project too.
  ASSERT_TRUE(page.send(R"({"type":"play","from":0})"));
  auto first = stats_until(page, "position", [](double position) { return position > 0; });
  ASSERT_TRUE(first);
  EXPECT_TRUE(stats_until(page, "position", [&](double position) { return position > *first; }));
  ASSERT_TRUE(page.send(R"({"type":"stop"})"));

  page.close();
  EXPECT_TRUE(running.process->running());
  running.process->end();
}

TEST(AppAudio, OpensTheOutputAgainWhenTheServerComesBack) {
  SKIP_WITHOUT_APP();
  JackServer server;
  RunningApp running;
  ASSERT_TRUE(playing(running));
  Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(page.read_type("hello"));

  // The server goes: the output is reported lost at once, the host's next check opens it again and
  // finds no output.
  server.stop();
  const auto missing = R"({"type":"error","message":"That audio output is not available"})";
  auto seen = page.read_first({missing, hello_start});
  if (!seen.count(missing)) seen.merge(page.read_first({missing}));
  EXPECT_EQ(seen.count(missing), 1u) << running.process->account();
  EXPECT_TRUE(eventually(
      [&] {
        return running.process->out().find("[audio] the output was lost — opening the output again\n") !=
               std::string::npos;
      },
      patient))
      << running.process->account();
  EXPECT_NE(running.process->err().find("[audio] That audio output is not available\n"), std::string::npos)
      << running.process->account();
  EXPECT_NE(running.process->err().find("[audio] the JACK server shut the output down: "), std::string::npos)
      << running.process->account();

  // The server is back: the default output is opened again, once. A check that sees the default
  // appear opens it ("the system's output changed"), or the retry of the failed open does when the
  // server came back between that check's look and its retry; either way the next checks leave it.
  server.start();
  EXPECT_TRUE(eventually([&] { return count_of(running.process->out(), test_support::opened_output_line) == 2; }, patient))
      << running.process->account();
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));  // two more health checks
  EXPECT_EQ(count_of(running.process->out(), test_support::opened_output_line), 2u) << running.process->account();

  // And it plays again.
  JackProbe probe("listener");
  ASSERT_TRUE(eventually([&] { return probe.listen_to("orvalune") >= 2; }, patient));
  ASSERT_TRUE(page.send(R"({"type":"noteOn","pitch":64,"velocity":110})"));
  EXPECT_TRUE(eventually([&] { return loudest(probe.recorded(0)) > 0.01f; }, patient));

  page.close();
  EXPECT_TRUE(running.process->running());
  running.process->end();
}

TEST(AppAudio, KeepsServingWithoutAnyDevice) {
  SKIP_WITHOUT_APP();
  const std::string absent = "orvalune-absent-" + std::to_string(::getpid());
  RunningApp running({{"JACK_DEFAULT_SERVER", absent}});
  ASSERT_TRUE(running.listening) << running.process->account();
  const std::string failure = "That audio output is not available";
  EXPECT_TRUE(eventually([&] { return running.process->err().find("[audio] " + failure + "\n") != std::string::npos; },
                         patient))
      << running.process->account();

  Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  auto hello = page.read_type("hello");
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->find(R"("sampleRate":0,)"), std::string::npos) << *hello;
  EXPECT_NE(hello->find(R"("outputDevice":"","outputDevices":[])"), std::string::npos) << *hello;

  // Asking for the output again reports the failure to the page, and the engine answers on.
  ASSERT_TRUE(page.send(R"({"type":"setBuffer","frames":512})"));
  EXPECT_EQ(page.read_first({R"({"type":"error","message":")" + failure + "\"}"}).size(), 1u);
  ASSERT_TRUE(page.send(R"({"type":"noteOn","pitch":60,"velocity":100})"));
  EXPECT_TRUE(page.read_type("stats"));
  page.close();
  EXPECT_TRUE(running.process->running());
  running.process->end();
}

}  // namespace
