#include "midi/midi_ports.hpp"

#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include "device/jack_presence.hpp"

namespace native_engine::midi_ports {
namespace {

// The sequencer device is missing on machines without ALSA MIDI; JACK MIDI serves there.
RtMidi::Api chosen_api() {
  static const RtMidi::Api api = ::access("/dev/snd/seq", R_OK | W_OK) == 0 ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
  return api;
}

// RtMidi reports through this instead of printing or throwing: warnings are dropped, the text of
// the last error is kept for the call that caused it.
struct ErrorSink {
  std::string error;
  std::string warning;
  static void report(RtMidiError::Type type, const std::string& text, void* self) {
    auto& sink = *static_cast<ErrorSink*>(self);
    if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) sink.warning = text;
    else sink.error = text;
  }
};

// An RtMidi object of the JACK side opens its client when it is made (or when first asked, if the
// server was away then) and closes it when it goes: each use below is a libjack call, which the
// process's end waits for.
bool over_jack() { return chosen_api() == RtMidi::UNIX_JACK; }

template <class Rt>
struct ClosedInTurn {
  void operator()(Rt* rt) const {
    const jack_presence::LibraryCall call(over_jack());
    delete rt;
  }
};

template <class Rt>
struct Client {
  std::unique_ptr<ErrorSink> sink = std::make_unique<ErrorSink>();
  std::unique_ptr<Rt, ClosedInTurn<Rt>> rt;
};

template <class Rt>
std::expected<Client<Rt>, std::string> make_client(const std::string& name) {
  Client<Rt> client;
  if (chosen_api() == RtMidi::UNIX_JACK && !jack_presence::server_answers())
    return std::unexpected(std::string("the JACK server is not running"));
  try {
    client.rt.reset(new Rt(chosen_api(), name));  // inside the caller's libjack call
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  client.rt->setErrorCallback(&ErrorSink::report, client.sink.get());
  return client;
}

template <class Rt>
std::vector<std::optional<std::string>> names_of(Rt& rt, ErrorSink& sink) {
  std::vector<std::optional<std::string>> names;
  const unsigned count = rt.getPortCount();
  for (unsigned i = 0; i < count; ++i) {
    sink.error.clear();
    std::string name = rt.getPortName(i);
    if (sink.error.empty() && !name.empty()) names.emplace_back(std::move(name));
    else names.emplace_back();
  }
  return names;
}

// RtMidi's JACK side warns and counts no ports when its client cannot reach the server.
template <class Rt>
Listing list(const std::string& client_name) {
  const jack_presence::LibraryCall call(over_jack());
  auto client = make_client<Rt>(client_name);
  if (!client) return std::unexpected(client.error());
  client->sink->warning.clear();
  auto names = names_of(*client->rt, *client->sink);
  if (names.empty() && !client->sink->warning.empty()) return std::unexpected(client->sink->warning);
  return names;
}

// The port's place in this client's listing: its old place when the name still stands there,
// otherwise the first place with its name.
template <class Rt>
std::optional<unsigned> find_again(Client<Rt>& client, const Port& port) {
  const auto names = names_of(*client.rt, *client.sink);
  if (port.index < names.size() && names[port.index] == port.name) return static_cast<unsigned>(port.index);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == port.name) return static_cast<unsigned>(i);
  return std::nullopt;
}

std::string gone(const Port& port) { return "the MIDI port '" + port.name + "' is not there any more"; }

class RtInput final : public InputConnection {
public:
  RtInput(Client<RtMidiIn> client, InputCallback callback, void* data)
      : client_(std::move(client)), callback_(callback), data_(data) {}
  ~RtInput() override {
    client_.rt->cancelCallback();
    client_.rt->closePort();
  }

  std::expected<void, std::string> open(unsigned index) {
    client_.rt->ignoreTypes(true, true, true);
    client_.rt->setCallback(&RtInput::deliver, this);
    client_.sink->error.clear();
    client_.rt->openPort(index, "in");
    if (!client_.sink->error.empty() || !client_.rt->isPortOpen())
      return std::unexpected(client_.sink->error.empty() ? std::string("the port did not open") : client_.sink->error);
    return {};
  }

private:
  static void deliver(double, std::vector<unsigned char>* message, void* self_pointer) {
    if (!message || message->empty()) return;
    auto& self = *static_cast<RtInput*>(self_pointer);
    self.callback_(std::span<const std::uint8_t>(message->data(), message->size()), self.data_);
  }
  Client<RtMidiIn> client_;
  InputCallback callback_;
  void* data_;
};

class RtOutput final : public MidiOutput {
public:
  explicit RtOutput(Client<RtMidiOut> client) : client_(std::move(client)) {}
  ~RtOutput() override { client_.rt->closePort(); }
  void send(std::span<const std::uint8_t> bytes) override {
    if (bytes.empty()) return;
    client_.rt->sendMessage(bytes.data(), bytes.size());
  }
  const std::string& error() const { return client_.sink->error; }
  RtMidiOut& rt() { return *client_.rt; }

private:
  Client<RtMidiOut> client_;
};

std::expected<std::unique_ptr<MidiOutput>, std::string> opened(std::unique_ptr<RtOutput> output) {
  if (!output->error().empty()) return std::unexpected(output->error());
  if (!output->rt().isPortOpen()) return std::unexpected(std::string("the port did not open"));
  return output;
}

class RtMidiPorts final : public PortLayer {
public:
  Listing inputs() override { return list<RtMidiIn>("orvalune-list"); }

  std::expected<std::unique_ptr<InputConnection>, std::string> open_input(const Port& port, const std::string& client,
                                                                         InputCallback callback,
                                                                         void* data) override {
    const jack_presence::LibraryCall call(over_jack());
    auto made = make_client<RtMidiIn>(client);
    if (!made) return std::unexpected(made.error());
    const auto index = find_again(*made, port);
    if (!index) return std::unexpected(gone(port));
    auto input = std::make_unique<RtInput>(std::move(*made), callback, data);
    if (auto result = input->open(*index); !result) return std::unexpected(result.error());
    return input;
  }

  Listing outputs() override { return list<RtMidiOut>("orvalune-list"); }

  std::expected<std::unique_ptr<MidiOutput>, std::string> open_output(const Port& port,
                                                                     const std::string& client) override {
    const jack_presence::LibraryCall call(over_jack());
    auto made = make_client<RtMidiOut>(client);
    if (!made) return std::unexpected(made.error());
    const auto index = find_again(*made, port);
    if (!index) return std::unexpected(gone(port));
    made->sink->error.clear();
    made->rt->openPort(*index, "out");
    return opened(std::make_unique<RtOutput>(std::move(*made)));
  }

  std::expected<std::unique_ptr<MidiOutput>, std::string> open_virtual_output(const std::string& name,
                                                                             const std::string& client) override {
    const jack_presence::LibraryCall call(over_jack());
    auto made = make_client<RtMidiOut>(client);
    if (!made) return std::unexpected(made.error());
    // Without a server RtMidi's JACK side would make the port on no client; its listing warns then.
    made->sink->warning.clear();
    (void)made->rt->getPortCount();
    if (chosen_api() == RtMidi::UNIX_JACK && !made->sink->warning.empty())
      return std::unexpected(made->sink->warning);
    made->sink->error.clear();
    made->rt->openVirtualPort(name);
    if (!made->sink->error.empty()) return std::unexpected(made->sink->error);
    return std::make_unique<RtOutput>(std::move(*made));
  }
};

}  // namespace

std::shared_ptr<PortLayer> system_ports() {
  // Never destroyed: the MIDI hub thread may still use it while the process exits.
  static const auto* const ports = new std::shared_ptr<PortLayer>(std::make_shared<RtMidiPorts>());
  return *ports;
}

}  // namespace native_engine::midi_ports
