// Whether a JACK server answers, asked of libjack on a real dummy JACK2 server: while it runs,
// when there is none, and once it was killed and left its socket and shared memory behind (a
// look must neither hang nor answer yes). libjack says nothing at any look. And which of the
// server's clients count as capture sources.
#include "device/jack_presence.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "device/audio_device.hpp"
#include "device/jack_capture.hpp"
#include "device/jack_socket.hpp"
#include "support/audio_rig.hpp"
#include "support/jack_server.hpp"
#include "support/scoped_env.hpp"

using namespace native_engine;

TEST(JackPresence, AServerAnswersWhileItRunsNeitherWhenAbsentNorOnceKilled) {
  test_support::JackServer server;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(jack_presence::server_answers()) << "running";
  server.kill_hard();
  EXPECT_TRUE(jack_socket::left_behind(server.name())) << "a killed server leaves its socket";
  EXPECT_FALSE(jack_presence::server_answers()) << "killed, its leftovers behind";
  {
    test_support::ScopedEnv absent("JACK_DEFAULT_SERVER", "orvalune-test-nobody-" + std::to_string(::getpid()));
    EXPECT_FALSE(jack_presence::server_answers()) << "absent";
  }
  server.start();  // over the leftovers of the killed one
  EXPECT_TRUE(jack_presence::server_answers()) << "started again";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "libjack speaks at a look";
}

TEST(JackCapture, MonitorPortsAreToldByTheirNames) {
  const std::pair<const char*, bool> cases[] = {
      {"Dummy Output:monitor_FL", true}, {"Built-in Audio:Monitor of Speakers", true}, {"system:capture_1", false},
      {"monitor-app:out_1", false},  // a client's name alone makes no monitor
  };
  for (const auto& [port, monitor] : cases) EXPECT_EQ(jack_capture::is_monitor_port(port), monitor) << port;
}

// The engine's own output ports and another program's outputs are capture ports too, as far as
// JACK goes; only the device's physical capture ports are a default input.
TEST(JackCapture, OnlyPhysicalCapturePortsAreADefaultInput) {
  struct Case {
    std::vector<std::string> driver_args;
    std::vector<std::string> sources;
  };
  const Case cases[] = {{{}, {"system"}}, {{"-C", "0"}, {}}};
  for (const auto& c : cases) {
    test_support::JackServer server(48000, 256, 0, c.driver_args);
    auto layer = audio::rt_device_layer();
    auto output = layer->default_output();
    ASSERT_TRUE(output);
    auto config = layer->output_config(*output);
    ASSERT_TRUE(config);
    auto stream = layer->build_output(*output, *config, 256, test_support::renders(test_support::make_audio_state()));
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->start());
    test_support::JackProbe player("player");
    EXPECT_EQ(jack_capture::capture_clients(), c.sources);
    const auto input = layer->default_input();
    EXPECT_EQ(input ? std::optional(input->name) : std::nullopt,
              c.sources.empty() ? std::nullopt : std::optional(c.sources.front()));
  }  // each server is left to end with this process, as the JACK test server is
}
