// Whether a JACK server answers, asked of libjack on a real dummy JACK2 server: while it runs,
// when there is none, and once it was killed and left its socket and shared memory behind (a
// look must neither hang nor answer yes). libjack says nothing at any look, and with no server
// socket it is not asked at all. And which of the server's clients count as capture sources.
#include "device/jack_presence.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>

#include "device/audio_device.hpp"
#include "device/jack_capture.hpp"
#include "device/jack_socket.hpp"
#include "support/audio_rig.hpp"
#include "support/ending_child.hpp"
#include "support/jack_server.hpp"
#include "support/scoped_env.hpp"

using namespace native_engine;

namespace {
std::atomic<int> libjack_opens{0};
}  // namespace

// Counts the process's client opens and hands them on to libjack's own.
extern "C" jack_client_t* jack_client_open(const char* name, jack_options_t options, jack_status_t* status, ...) {
  using Open = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
  static const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "jack_client_open"));
  libjack_opens.fetch_add(1);
  if (!(options & JackServerName)) return real(name, options, status);
  va_list rest;
  va_start(rest, status);
  const char* server = va_arg(rest, const char*);
  va_end(rest);
  return real(name, options, status, server);
}

TEST(JackPresence, AServerAnswersWhileItRunsNeitherWhenAbsentNorOnceKilled) {
  test_support::JackServer server;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(jack_presence::server_answers()) << "running";
  server.kill_hard();
  EXPECT_TRUE(jack_socket::left_behind(server.name())) << "a killed server leaves its socket";
  EXPECT_FALSE(jack_presence::server_answers()) << "killed, its leftovers behind";
  {
    test_support::ScopedEnv absent("JACK_DEFAULT_SERVER", "orvalune-test-nobody-" + std::to_string(::getpid()));
    const int opens_before = libjack_opens.load();
    EXPECT_FALSE(jack_presence::server_answers()) << "absent";
    // No server socket under JACK2's library: libjack (and its shared metadata lock) is left alone.
    EXPECT_EQ(libjack_opens.load(), opens_before);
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

// A process that exits while one of its threads opens or closes a JACK client would leave
// libjack's shared database locked for every JACK client of the user: its exit waits for the call.
TEST(JackPresence, AnExitWaitsForTheLibjackCallInProgress) {
  const auto ended = test_support::end_during_library_call({.end = [] { std::exit(3); }});
  EXPECT_EQ(ended.said, "inside done");
  ASSERT_TRUE(WIFEXITED(ended.status));
  EXPECT_EQ(WEXITSTATUS(ended.status), 3);
}
