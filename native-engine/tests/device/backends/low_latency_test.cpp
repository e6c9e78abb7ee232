// What the two own back ends share: the endpoint lookup, the form of the system's error texts,
// the start-up handshake of the output thread and the real-time scheduling of that thread.
#include "device/backends/low_latency.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "device/backends/pro_audio.hpp"
#include "support/simulated_endpoint.hpp"

using namespace native_engine;
using namespace native_engine::wasapi_low;
using test_support::SimStep;
using test_support::SimulatedEndpoints;

TEST(DeviceFor, ListsOnlyWhenANameIsGivenAndFallsBackToTheDefault) {
  struct Case {
    std::optional<std::string> name;
    std::optional<SimStep> failing;
    std::optional<std::string> found;  // none: the lookup fails
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "Speakers"},
      {std::nullopt, SimStep::enumerate, "Speakers"},  // no name: the list is not read
      {"Headphones", std::nullopt, "Headphones"},
      {"Nowhere", std::nullopt, "Speakers"},
      {"Headphones", SimStep::enumerate, std::nullopt},
      {"Headphones", SimStep::count, std::nullopt},
      {"Headphones", SimStep::item, std::nullopt},
      {"Headphones", SimStep::default_endpoint, "Headphones"},
      {"Nowhere", SimStep::default_endpoint, std::nullopt},
      {std::nullopt, SimStep::create_enumerator, std::nullopt},
  };
  for (const auto& c : cases) {
    auto system = std::make_shared<SimulatedEndpoints>();
    if (c.failing) system->failures[*c.failing] = {0x80070490};
    auto endpoint = device_for(*system, c.name);
    ASSERT_EQ(endpoint.has_value(), c.found.has_value()) << c.name.value_or("(none)");
    if (endpoint)
      EXPECT_EQ(friendly_name(**endpoint), c.found);
    else
      EXPECT_EQ(endpoint.error(), 0x80070490u);
  }
}

TEST(WindowsError, IsTheSystemsMessageWithTheCodeOrTheCodeAlone) {
  auto system = std::make_shared<SimulatedEndpoints>();
  system->messages[0x88890004] = "The audio endpoint device has been unplugged.";
  system->messages[0x00000001] = "";
  EXPECT_EQ(windows_error(*system, 0x88890004), "The audio endpoint device has been unplugged. (0x88890004)");
  EXPECT_EQ(windows_error(*system, 0x8889000A), "0x8889000A");
  EXPECT_EQ(windows_error(*system, 0x00000001), "0x00000001");
}

TEST(LowLatencyOpen, AThreadThatEndsWithoutAMessageIsReported) {
  // A system that throws on the output thread's first call: the body escapes without a message.
  struct Throwing : SimulatedEndpoints {
    void initialize_thread() override { throw std::runtime_error("broken"); }
  };
  auto system = std::make_shared<Throwing>();
  testing::internal::CaptureStderr();
  auto opened = open(system, test_support::RampOutput{}.links(), std::nullopt, 256, {}, Mode::shared);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "The audio thread ended before it started");
  EXPECT_NE(err.find("[audio] the thread audio-wasapi ended: broken"), std::string::npos) << err;
}

TEST(ProAudio, JoinsTheRealTimeClassOrSaysNoAndAlwaysLeavesAsItFound) {
  int policy_before = 0;
  sched_param before{};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy_before, &before), 0);
  {
    auto task = pro_audio_priority();
    int policy = 0;
    sched_param now{};
    pthread_getschedparam(pthread_self(), &policy, &now);
    // Refused (as in most containers): nothing changed. Granted: first-in first-out.
    EXPECT_EQ(policy, task ? SCHED_FIFO : policy_before);
  }
  int policy_after = 0;
  sched_param after{};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy_after, &after), 0);
  EXPECT_EQ(policy_after, policy_before);
  EXPECT_EQ(after.sched_priority, before.sched_priority);
}
