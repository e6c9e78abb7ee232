/*
 * Checks the virtual keyboard, a MIDI output other programs can read, mostly over fake ports and
 * at the end over a private JACK server. Switching it on looks for an output that carries its name
 * and, if there is none, asks a port maker for one; the outcome becomes its status and a line on
 * standard output. While it is on but not connected, look_once tries again and raises a generation
 * counter on success. The tests reach into the keyboard's `parts` to set the port layer and maker,
 * and to read its switch or break its locks.
 */
#include "midi/virtual_midi.hpp"

#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>

#include <mutex>
#include <thread>

#include "support/fake_midi_ports.hpp"
#include "support/jack_server.hpp"
#include "support/page_until.hpp"
#include "support/scoped_env.hpp"
#include "support/served_engine.hpp"
#include "support/test_engine.hpp"

namespace {

using namespace native_engine;
using namespace native_engine::virtual_midi;
using test_support::ScopedEnv;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

// Takes its words from the code under test, so comparing with it does not pin the message.
// IsUnavailableWhenThePortCannotBeMade spells the text out for that.
const std::string unavailable_line = "[midi] virtual output unavailable: " + unavailable_message() + "\n";
const std::string ready_line = "[midi] virtual output 'Orvalune Keyboard' ready\n";
const std::string closed_line = "[midi] virtual output 'Orvalune Keyboard' closed\n";

// Counts how often the port had to be made; makes it through the fake layer when told to.
class CountingMaker : public PortMaker {
public:
  explicit CountingMaker(bool succeeds = false) : succeeds_(succeeds) {}
  std::unique_ptr<MidiOutput> make(midi_ports::PortLayer& ports) override {
    // Counted before the outcome is decided, so failed attempts count too.
    ++calls;
    // A null output is how a maker says that it made no port; the keyboard then becomes
    // unavailable.
    if (!succeeds_) return nullptr;
    auto made = ports.open_virtual_output("Orvalune Keyboard", "orvalune-keyboard");
    return made ? std::move(*made) : nullptr;
  }
  std::atomic<int> calls{0};

private:
  bool succeeds_;
};

// The tool: ends as told and, when it succeeds, makes the loopback show after `shows_after` looks.
class FakeTool : public ToolRunner {
public:
  FakeTool(std::optional<ToolRun> run, std::shared_ptr<test_support::FakeMidiPorts> ports)
      : run_(std::move(run)), ports_(std::move(ports)) {}
  // Keeps the arguments and hands back the stored outcome, without touching the ports. In the
  // loopback test it is the pause callback that makes the port appear.
  std::optional<ToolRun> run(const std::vector<std::string>& arguments) override {
    this->arguments = arguments;
    return run_;
  }
  // Empty means the tool could not be started; otherwise it holds the exit code and the text the
  // tool wrote.
  std::optional<ToolRun> run_;
  std::shared_ptr<test_support::FakeMidiPorts> ports_;
  // Those of the latest run, so an empty list means the tool has not run since the list was last
  // cleared.
  std::vector<std::string> arguments;
};

// Builds a keyboard without start(), so the environment variable plays no part and nothing is
// switched on yet. Both parts must be in place before set_enabled(true), which uses them at once.
VirtualKeyboard keyboard_over(std::shared_ptr<midi_ports::PortLayer> ports, std::shared_ptr<PortMaker> maker) {
  VirtualKeyboard keyboard;
  keyboard.parts->ports = std::move(ports);
  keyboard.parts->maker = std::move(maker);
  return keyboard;
}

template <class Body>
std::string stdout_of(Body&& body) {
  // The body must not capture standard output itself, because GoogleTest allows one capture at a
  // time.
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

// These three are compared as whole values, so a check for ready also covers the port's name and
// one for unavailable covers the message.
VirtualMidiStatus ready() { return {VirtualMidiStatus::Ready{"Orvalune Keyboard"}}; }
VirtualMidiStatus off() { return {VirtualMidiStatus::Off{}}; }
VirtualMidiStatus unavailable() { return {VirtualMidiStatus::Unavailable{unavailable_message()}}; }

TEST(VirtualKeyboard, StartSwitchesOnUnlessTheVariableIsZero) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const auto& [value, on] : std::vector<Case>{{"0", false}, {std::nullopt, true}, {"", true}, {"00", true}}) {
    // Set before start() is called, because start() reads the variable to decide the switch. An
    // empty optional leaves the variable unset, which means on, as does any value here other than
    // exactly "0".
    ScopedEnv env("ORVALUNE_ENGINE_VIRTUAL_MIDI", value);
    auto ports = std::make_shared<test_support::FakeMidiPorts>();
    auto maker = std::make_shared<CountingMaker>(true);
    // Declared outside the capture so that the keyboard is still there for the checks after its
    // output has been collected.
    std::optional<VirtualKeyboard> keyboard;
    const auto out = stdout_of([&] {
      keyboard = VirtualKeyboard::start(std::make_shared<std::atomic<std::uint64_t>>(0), ports, maker);
    });
    const auto shown = value.value_or("(unset)");
    EXPECT_EQ(out, on ? ready_line : "[midi] virtual output off (ORVALUNE_ENGINE_VIRTUAL_MIDI=0)\n") << shown;
    EXPECT_EQ(keyboard->status(), on ? ready() : off()) << shown;
    EXPECT_EQ(keyboard->parts->enabled.load(), on) << shown;
    // The fake layer has no output to find, so switching on must ask the maker once. When it is
    // off, the maker is left alone.
    EXPECT_EQ(maker->calls.load(), on ? 1 : 0) << shown;
  }
}

TEST(VirtualKeyboard, ConnectsToTheFirstOutputWithItsNameWithoutMakingOne) {
  auto ports = std::make_shared<test_support::FakeMidiPorts>();
  // An output matches when its name contains the keyboard's, so the third is taken although the
  // fourth matches exactly: the first match wins. The unreadable name is passed over without
  // ending the search.
  ports->add_output("Synth");
  ports->add_output(std::nullopt);
  ports->add_output("loopMIDI Orvalune Keyboard 1");
  ports->add_output("Orvalune Keyboard");
  // This maker always fails, so the ready status can come only from the output that was found.
  auto maker = std::make_shared<CountingMaker>();
  auto keyboard = keyboard_over(ports, maker);
  EXPECT_EQ(stdout_of([&] { keyboard.set_enabled(true); }), ready_line);
  EXPECT_EQ(keyboard.status(), ready());
  EXPECT_EQ(maker->calls.load(), 0);
  EXPECT_EQ(ports->opened_outputs(), Strings{"loopMIDI Orvalune Keyboard 1 as orvalune-keyboard"});

  const Bytes note{0x90, 60, 100};
  keyboard.send(note);
  EXPECT_EQ(ports->sent(), std::vector<Bytes>{note});
}

TEST(VirtualKeyboard, SwitchesOnAndOffOnlyOnce) {
  auto ports = std::make_shared<test_support::FakeMidiPorts>();
  auto maker = std::make_shared<CountingMaker>(true);
  auto keyboard = keyboard_over(ports, maker);

  // Off before it ever connected: nothing sent, no "closed" line.
  EXPECT_EQ(stdout_of([&] { keyboard.set_enabled(false); }), "");
  EXPECT_EQ(keyboard.status(), off());

  EXPECT_EQ(stdout_of([&] { keyboard.set_enabled(true); }), ready_line);
  // Switching on while connected is a no-op: no second line, no second port and no further call to
  // the maker.
  EXPECT_EQ(stdout_of([&] { keyboard.set_enabled(true); }), "");
  EXPECT_EQ(maker->calls.load(), 1);
  EXPECT_EQ(ports->opened_outputs(), Strings{"virtual Orvalune Keyboard as orvalune-keyboard"});

  EXPECT_EQ(stdout_of([&] { keyboard.set_enabled(false); }), closed_line);
  EXPECT_EQ(stdout_of([&] { keyboard.set_enabled(false); }), "");
  EXPECT_EQ(keyboard.status(), off());
  EXPECT_FALSE(keyboard.parts->enabled.load());
  // The one message is controller 123, all notes off, which ends notes still sounding in a
  // listener. It appears once after three switch-offs, because only the one that had a connection
  // sends it.
  EXPECT_EQ(ports->sent(), (std::vector<Bytes>{{0xB0, 0x7B, 0x00}}));

  keyboard.send(Bytes{0x90, 60, 1});  // not connected: nothing goes out
  EXPECT_EQ(ports->sent().size(), 1u);
}

TEST(VirtualKeyboard, IsUnavailableWhenThePortCannotBeMade) {
  auto ports = std::make_shared<test_support::FakeMidiPorts>();
  ports->set_virtual_opens(false);
  // LayerMaker asks the port layer for the port, so making the layer refuse is enough to reach the
  // failure.
  auto keyboard = keyboard_over(ports, std::make_shared<LayerMaker>());
  EXPECT_EQ(stdout_of([&] { keyboard.set_enabled(true); }), unavailable_line);
  EXPECT_EQ(keyboard.status(), unavailable());
  // The switch stays on although no port was made. That is what lets later looks keep trying; a
  // keyboard that is off does not look.
  EXPECT_TRUE(keyboard.parts->enabled.load());
  // What is missing here, not the advice for another system.
  EXPECT_EQ(unavailable_message(),
            "This system has no ALSA sequencer and no JACK server to make the port \"Orvalune Keyboard\" on: load the "
            "snd-seq module or start a JACK server, and Orvalune makes it within seconds");
}

TEST(VirtualKeyboard, MakesTheLoopbackWithTheToolAndLooksTenTimes) {
  struct Case {
    const char* what;
    std::optional<ToolRun> run;
    // Compared with the number of pauses so far, which is at least 1 when checked, so 0 can never
    // match.
    int shows_on_look;  // 0: never
    std::string lines;
    std::size_t pauses;
    bool connects;
  };
  const std::string made = "[midi] made the Windows MIDI Services loopback 'Orvalune Keyboard'\n";
  // A tool that cannot start gives only the unavailable line. One that fails has its output
  // trimmed, and its invalid byte becomes the replacement character EF BF BD; output after a
  // success is not shown. Neither failure leads to any looking for the port.
  const std::vector<Case> cases{
      {"cannot start", std::nullopt, 0, unavailable_line, 0, false},
      {"fails", ToolRun{2, "  no \xff service\n"}, 0,
       "[midi] the midi tool made no loopback: no \xEF\xBF\xBD service\n" + unavailable_line, 0, false},
      {"port on the fourth look", ToolRun{0, "ignored"}, 4, made + ready_line, 4, true},
      {"port never shows", ToolRun{0, ""}, 0, made + unavailable_line, 10, false},
  };
  for (const auto& c : cases) {
    auto ports = std::make_shared<test_support::FakeMidiPorts>();
    auto tool = std::make_shared<FakeTool>(c.run, ports);
    std::vector<std::chrono::milliseconds> pauses;
    // The pause is passed in, so the test runs without waiting and can make the port appear at a
    // chosen moment. The maker pauses before each look: a port added in the fourth pause is found
    // straight after it, giving 4 pauses. One that never shows uses all ten, which would be 3
    // seconds in real time.
    auto maker = std::make_shared<ToolMaker>(tool, [&](std::chrono::milliseconds pause) {
      pauses.push_back(pause);
      if (static_cast<int>(pauses.size()) == c.shows_on_look) ports->add_output("Orvalune Keyboard");
    });
    auto keyboard = keyboard_over(ports, maker);
    EXPECT_EQ(stdout_of([&] { keyboard.set_enabled(true); }), c.lines) << c.what;
    EXPECT_EQ(pauses.size(), c.pauses) << c.what;
    for (auto pause : pauses) EXPECT_EQ(pause, std::chrono::milliseconds(300)) << c.what;
    EXPECT_EQ(keyboard.status(), c.connects ? ready() : unavailable()) << c.what;
    // There are arguments to check only where the tool could be started.
    if (c.run) {
      EXPECT_EQ(tool->arguments, (Strings{"basic-loopback", "create", "--name", "Orvalune Keyboard",
                                          "--unique-identifier", "orvalune-keyboard", "--save-to-config"}))
          << c.what;
    }
  }
}

TEST(VirtualKeyboard, LookingConnectsAPortThatShowsLater) {
  auto ports = std::make_shared<test_support::FakeMidiPorts>();
  auto keyboard = keyboard_over(ports, std::make_shared<CountingMaker>());
  std::atomic<std::uint64_t> generation{0};

  // Done before switching on, and then again with a matching port present, to show that the switch
  // and not a missing port stops the look.
  keyboard.look_once(generation);  // switched off: it does not look
  ports->add_output("Orvalune Keyboard");
  EXPECT_EQ(stdout_of([&] { keyboard.look_once(generation); }), "");
  EXPECT_EQ(generation.load(), 0u);
  // Removed so that switching on finds nothing. Otherwise it would connect at once and leave
  // nothing for a later look to do.
  ports->remove_outputs();

  (void)stdout_of([&] { keyboard.set_enabled(true); });
  EXPECT_EQ(keyboard.status(), unavailable());
  // A look that finds nothing leaves the counter alone. It rises only when the status really
  // changes, here from unavailable to ready.
  keyboard.look_once(generation);  // still nothing there
  EXPECT_EQ(generation.load(), 0u);

  ports->add_output("Orvalune Keyboard");
  EXPECT_EQ(stdout_of([&] { keyboard.look_once(generation); }), ready_line);
  EXPECT_EQ(keyboard.status(), ready());
  EXPECT_EQ(generation.load(), 1u);
  keyboard.look_once(generation);  // connected: nothing more
  EXPECT_EQ(generation.load(), 1u);
}

// The layer makes its own port at a later look, once it can (a JACK server or the sequencer came);
// a maker that runs a tool is left to switching on, and a port made while the keyboard was
// switched off goes again.
TEST(VirtualKeyboard, LookingMakesThePortOnceTheLayerCan) {
  auto ports = std::make_shared<test_support::FakeMidiPorts>();
  ports->set_virtual_opens(false);
  auto keyboard = keyboard_over(ports, std::make_shared<LayerMaker>());
  std::atomic<std::uint64_t> generation{0};
  (void)stdout_of([&] { keyboard.set_enabled(true); });
  ASSERT_EQ(keyboard.status(), unavailable());
  // A failed look is silent. The unavailable line was written on switching on and is not repeated
  // at each look.
  EXPECT_EQ(stdout_of([&] { keyboard.look_once(generation); }), "");  // still nothing to make it on
  EXPECT_EQ(generation.load(), 0u);

  ports->set_virtual_opens(true);
  EXPECT_EQ(stdout_of([&] { keyboard.look_once(generation); }), ready_line);
  EXPECT_EQ(keyboard.status(), ready());
  EXPECT_EQ(generation.load(), 1u);
  EXPECT_EQ(ports->opened_outputs(), Strings{"virtual Orvalune Keyboard as orvalune-keyboard"});
  keyboard.look_once(generation);  // connected: nothing more is made
  // The list of opened outputs keeps its single entry, so a look while connected does not open the
  // port again.
  EXPECT_EQ(ports->opened_outputs().size(), 1u);

  auto tool_ports = std::make_shared<test_support::FakeMidiPorts>();
  auto tool = std::make_shared<FakeTool>(ToolRun{1, "no"}, tool_ports);
  auto with_tool = keyboard_over(tool_ports, std::make_shared<ToolMaker>(tool, [](std::chrono::milliseconds) {}));
  (void)stdout_of([&] { with_tool.set_enabled(true); });
  // Switching on has already run the tool once. Clearing its record means that anything found
  // there afterwards came from the look.
  tool->arguments.clear();
  EXPECT_EQ(stdout_of([&] { with_tool.look_once(generation); }), "");
  EXPECT_TRUE(tool->arguments.empty()) << "a look ran the tool";
  EXPECT_EQ(with_tool.status(), unavailable());
}

TEST(VirtualKeyboard, FallsBackWhenItsLocksAreBroken) {
  auto ports = std::make_shared<test_support::FakeMidiPorts>();
  auto maker = std::make_shared<CountingMaker>(true);
  auto keyboard = keyboard_over(ports, maker);
  // With the connection's lock broken the switch is still recorded, but no port is looked for or
  // made and send() drops its message without failing.
  keyboard.parts->connection.mark_broken();
  keyboard.set_enabled(true);
  EXPECT_TRUE(keyboard.parts->enabled.load());
  EXPECT_EQ(maker->calls.load(), 0);
  keyboard.send(Bytes{0x90, 1, 1});
  EXPECT_TRUE(ports->sent().empty());

  auto other = keyboard_over(ports, maker);
  // A broken status lock hides the real state, so status() answers off even though the keyboard
  // was just switched on.
  other.parts->status.mark_broken();
  other.set_enabled(true);
  EXPECT_EQ(other.status(), off());
}

TEST(VirtualKeyboard, KnowsItsOwnPort) {
  // The name may stand anywhere in the port's name, which covers systems that put the client's
  // name in front. Upper and lower case must match, and a part of the name is not enough.
  const std::vector<std::pair<std::string, bool>> cases{{"Orvalune Keyboard", true},
                                                        {"orvalune-keyboard:Orvalune Keyboard", true},
                                                        {"orvalune keyboard", false},
                                                        {"Orvalune", false}};
  for (const auto& [name, own] : cases) EXPECT_EQ(is_own_port(name), own) << name;
}

// An engine started before any JACK server: the port cannot be made then; once a server runs, the
// keyboard's next look makes it, other programs see it and the pages get the new status.
TEST(VirtualKeyboard, MakesItsJackPortWhenAServerStartsAfterTheEngine) {
  test_support::JackServer server;
  server.stop();  // the engine looks for this server, which is not there yet
  // An empty option leaves the variable unset, so the keyboard starts switched on.
  test_support::ServedEngine engine(test_support::local_dev({.virtual_midi = std::nullopt}));
  test_support::Page page(engine.port());
  ASSERT_TRUE(page.open()) << page.error().message();
  // Seen before the server starts, so the ready state below must come from a later look and not
  // from the engine's start.
  ASSERT_TRUE(test_support::read_hello_with(page, R"("virtualMidi":{"state":"unavailable")"));

  server.start();
  // Both conditions are needed, because a hello with another status may arrive first. The wait is
  // long since the engine looks again at its own pace, and the empty callback means nothing has to
  // be sent meanwhile.
  const auto hello = test_support::read_until(
      page,
      [](const std::string& text) {
        return text.starts_with(R"({"type":"hello")") &&
               text.contains(R"("virtualMidi":{"state":"ready","name":"Orvalune Keyboard"})");
      },
      [] {}, std::chrono::seconds(30));
  EXPECT_TRUE(hello) << "no hello with the port ready";
  // Opened only now because a JACK client needs a running server. It stands for another program,
  // so it sees what the server really offers.
  RtMidiIn reader(RtMidi::UNIX_JACK, "reader");
  bool shown = false;
  for (unsigned i = 0; i < reader.getPortCount(); ++i) shown = shown || is_own_port(reader.getPortName(i));
  EXPECT_TRUE(shown) << "other programs do not see the port";
}

// Over a private JACK server: the engine's own virtual output shows to other programs, and a
// test client reads the notes sent through it.
TEST(VirtualKeyboard, PlaysIntoItsJackPort) {
  test_support::JackServer server;
  // Unset, so that a value in the environment of the test run cannot switch the keyboard off.
  ScopedEnv env("ORVALUNE_ENGINE_VIRTUAL_MIDI", std::nullopt);
  testing::internal::CaptureStdout();
  auto keyboard = VirtualKeyboard::start(std::make_shared<std::atomic<std::uint64_t>>(0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), ready_line);
  EXPECT_EQ(keyboard.status(), ready());

  RtMidiIn reader(RtMidi::UNIX_JACK, "reader");
  std::optional<unsigned> found;
  for (unsigned i = 0; i < reader.getPortCount(); ++i)
    if (is_own_port(reader.getPortName(i))) found = i;
  ASSERT_TRUE(found);
  // RtMidi calls back on a thread other than the test's, so `heard` is touched only with this lock
  // held.
  std::mutex lock;
  std::vector<Bytes> heard;
  // RtMidi takes a plain function pointer, so the callback cannot capture anything and gets both
  // pointers through its data argument instead.
  struct Sink {
    std::mutex* lock;
    std::vector<Bytes>* heard;
  } sink{&lock, &heard};
  // Set before the port is opened, so that no message goes into RtMidi's own queue instead of
  // `heard`.
  reader.setCallback(
      [](double, std::vector<unsigned char>* message, void* data) {
        auto& sink = *static_cast<Sink*>(data);
        std::lock_guard guard(*sink.lock);
        sink.heard->push_back(*message);
      },
      &sink);
  reader.openPort(*found);

  const Bytes note{0x90, 62, 80};
  EXPECT_TRUE(test_support::eventually([&] {
    // Sent again each round because the first notes may go out before JACK has joined the two
    // ports. The lock is taken after the sleep, which leaves the callback free to store a note in
    // the meantime.
    keyboard.send(note);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard guard(lock);
    return !heard.empty();
  }));
  {
    std::lock_guard guard(lock);
    ASSERT_FALSE(heard.empty());
    // Repeats may have arrived too, but they are all the same note, so checking the first is
    // enough.
    EXPECT_EQ(heard.front(), note);
    heard.clear();
  }
  // Switched off, the port leaves the server. (The all-notes-off sent before it goes is checked on
  // the fake ports: JACK drops a message written in the cycle its port is removed whenever the
  // listener runs late in that cycle, which a loaded machine makes common.)
  EXPECT_EQ(stdout_of([&] { keyboard.set_enabled(false); }), closed_line);
  // The port list is read afresh each round, because the server may need a moment to drop the port
  // after the keyboard has closed it.
  EXPECT_TRUE(test_support::eventually([&] {
    for (unsigned i = 0; i < reader.getPortCount(); ++i)
      if (is_own_port(reader.getPortName(i))) return false;
    return true;
  }, std::chrono::seconds(10)));
  // Must come before the end of the test: `sink`, `heard` and `lock` are declared after the reader
  // and so destroyed before it, and a late callback would use them after they are gone.
  reader.cancelCallback();
  reader.closePort();
}

}  // namespace
