// The release program on a PipeWire server through PipeWire's JACK library (what `pw-jack` sets):
// JACK answers there as it answers on a JACK server, so the virtual keyboard port is made as a
// JACK MIDI port of the graph and a page's hello says the keyboard is ready. The program runs as a
// child: which libjack a process uses is fixed when it starts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/pipewire_server.hpp"
#include "support/running_app.hpp"
#include "support/served_engine.hpp"

using test_support::eventually;
using test_support::Page;
using test_support::PipeWireServer;
using test_support::RunningApp;

namespace {

// The keyboard's state in the hello of a page that connects now ("" when none came).
std::string keyboard_in_hello(std::uint16_t port) {
  Page page(port);
  if (!page.open()) return {};
  const auto hello = nlohmann::json::parse(page.read_type("hello").value_or("{}"), nullptr, false);
  if (!hello.is_object()) return {};
  const auto keyboard = hello.value("virtualMidi", nlohmann::json::object());
  return keyboard.value("state", "") + (keyboard.contains("name") ? " " + keyboard.value("name", "") : "");
}

}  // namespace

TEST(PipeWireJack, TheKeyboardPortIsAJackMidiPortOfTheGraphAndTheHelloSaysItIsReady) {
  SKIP_WITHOUT_APP();
  PipeWireServer server;
  auto env = PipeWireServer::jack_library_env();
  // The program keeps a runtime folder of its own; PipeWire's clients are told where the server is.
  env["PIPEWIRE_RUNTIME_DIR"] = server.runtime_dir().string();
  env["ORVALUNE_ENGINE_VIRTUAL_MIDI"] = "1";
  RunningApp running(env);
  ASSERT_TRUE(running.listening) << running.process->err();

  std::string keyboard;
  EXPECT_TRUE(eventually([&] { return (keyboard = keyboard_in_hello(running.port)) == "ready Orvalune Keyboard"; },
                         std::chrono::seconds(60)))
      << keyboard << "\n" << running.process->out() << running.process->err();

  // The graph holds the port, as a JACK client of the same server lists it, and it is MIDI.
  std::string ports;
  EXPECT_TRUE(eventually([&] {
    ports = server.output_of({"jack_lsp", "-t"}, PipeWireServer::jack_library_env());
    return ports.contains(":Orvalune Keyboard\n") && ports.contains("midi");
  })) << ports;
  const auto at = ports.find(":Orvalune Keyboard\n");
  if (at != std::string::npos) {
    const auto type_end = ports.find('\n', at + 19);
    EXPECT_TRUE(ports.substr(at, type_end - at).contains("midi")) << ports;
  }
  EXPECT_TRUE(running.process->out().contains("[midi] virtual output 'Orvalune Keyboard' ready\n"))
      << running.process->out();
  running.process->end();
}
