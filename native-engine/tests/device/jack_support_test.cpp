// The JACK test harness itself: a private dummy server comes up, a probe plays into another probe
// and the second hears it, and the server goes away when stopped.
#include "support/jack_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using test_support::JackProbe;
using test_support::JackServer;

TEST(JackHarness, OneProbeHearsAnotherAndTheServerStopsByItsId) {
  JackServer server;
  {
    JackProbe speaker("speaker");
    JackProbe listener("listener");
    speaker.set_signal([](std::uint64_t frame) { return 0.5f * std::sin(0.01f * static_cast<float>(frame)); });
    ASSERT_EQ(listener.listen_to("speaker:"), 2);
    listener.clear();
    ASSERT_TRUE(listener.wait_for_frames(4800, std::chrono::seconds(20)));
    const auto heard = listener.recorded(0);
    const float peak = std::abs(*std::max_element(heard.begin(), heard.end(),
                                                  [](float a, float b) { return std::abs(a) < std::abs(b); }));
    EXPECT_GT(peak, 0.4f);
  }
  server.stop();
  jack_status_t status;
  EXPECT_EQ(jack_client_open("late", JackNoStartServer, &status), nullptr);
}
