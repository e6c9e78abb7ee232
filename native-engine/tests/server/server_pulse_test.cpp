// A page's engine on a private PulseAudio server, heard on the server's sink: the engine greets the
// page with "PulseAudio", a note from the page and a project's lane sound at their pitch without
// gaps, and the latency the page sees is the server's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/page_until.hpp"
#include "support/pitch.hpp"
#include "support/pulse_server.hpp"
#include "support/served_engine.hpp"
#include "support/take_audio.hpp"

using test_support::eventually;
using test_support::longest_gap;
using test_support::number_after;
using test_support::Page;
using test_support::PulseRecording;
using test_support::PulseServer;
using test_support::ServedEngine;
using namespace std::chrono_literals;

namespace {

float pulse_loudest(const std::vector<float>& samples) {
  float peak = 0;
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  return peak;
}

// Waits until the recording sounded for `seconds`, then gives its last `seconds` (left channel).
std::vector<float> pulse_sounding(PulseRecording& recording, double seconds) {
  if (!eventually([&] { return pulse_loudest(recording.last_left(0.05)) > 0.01f; })) return {};
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 0.2));
  return recording.last_left(seconds);
}

}  // namespace

TEST(ServingOverPulse, APagesNoteAndAProjectAreHeardInTuneWithoutGapsAtTheServersLatency) {
  PulseServer server;
  // A buffer that a loaded machine running this under the sanitizers keeps fed.
  ServedEngine served(test_support::local_dev({.frames = "1024"}));
  ASSERT_TRUE(served.settled());
  ASSERT_TRUE(eventually([&] { return (*served.shared().audio.info->lock())->driver == "PulseAudio"; }))
      << (*served.shared().audio.info->lock())->driver;
  Page page(served.port());
  ASSERT_TRUE(page.open());
  const auto hello = page.read_type("hello");
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->find(R"("driver":"PulseAudio")"), std::string::npos) << *hello;

  {
    PulseRecording recording(server);
    ASSERT_TRUE(page.send(R"({"type":"noteOn","pitch":69,"velocity":110})"));
    const auto heard = pulse_sounding(recording, 0.8);
    EXPECT_NEAR(test_support::fundamental_of(heard, 48000), 440.0, 440.0 * 0.02);
    EXPECT_LT(longest_gap(heard), 8u) << "the note played with gaps";
    // The server's figure, once it has timing to give one (stats come ten times a second).
    std::string stats;
    EXPECT_TRUE(eventually([&] {
      stats = page.read_type("stats").value_or("");
      return number_after(stats, "outputLatencyMs") > 0.0;
    }));
    EXPECT_LT(number_after(stats, "outputLatencyMs"), 200.0) << stats;
    ASSERT_TRUE(page.send(R"({"type":"allNotesOff"})"));
  }
  std::this_thread::sleep_for(1s);  // the note's release dies away

  PulseRecording recording(server);
  ASSERT_TRUE(page.send(R"({"type":"setProject","project":{"lanes":[{"id":"a","gain":1,"pan":0,"mute":false,)"
                        R"("solo":false,"instrument":{"kind":"synth","preset":"keys"},)"
                        R"("notes":[{"on":0.0,"off":8.0,"pitch":57,"velocity":100}]}]}})"));
  ASSERT_TRUE(eventually([&] { return (*served.shared().project.document.lock())->has_value(); }));
  ASSERT_TRUE(page.send(R"({"type":"play","from":0})"));
  const auto heard = pulse_sounding(recording, 1.0);
  EXPECT_NEAR(test_support::fundamental_of(heard, 48000), 220.0, 220.0 * 0.02);
  EXPECT_LT(longest_gap(heard), 8u) << "the project played with gaps";
}
