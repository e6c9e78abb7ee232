#include "device/jack_stream.hpp"

#include <jack/jack.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/guarded.hpp"
#include "base/text.hpp"
#include "device/jack_presence.hpp"
#include "device/jack_routing.hpp"
#include "device/jack_socket.hpp"

namespace native_engine::audio::jack_stream {
namespace {

// Blocks longer than this are handed to the callback in parts, so the scratch buffer is sized
// once when the stream opens.
constexpr std::uint32_t scratch_frames = 4096;

// Everything the client's callbacks touch; its address stays put until the client is closed, or
// for good once the client is left to libjack.
struct Client {
  jack_client_t* handle = nullptr;
  Direction direction = Direction::output;
  BlockCallback callback = nullptr;
  void* user = nullptr;
  std::shared_ptr<void> keep;
  std::vector<jack_port_t*> ports;
  std::vector<float*> buffers;  // the ports' buffers of the current block
  std::vector<float> scratch;   // interleaved, `scratch_frames` whole frames
  std::string device;
  std::string server;                         // the server's name, as libjack read it at the open
  std::optional<jack_socket::ServerRun> run;  // and the run of it the client was opened on (none: no JACK2 socket)
  std::string routing_key;                    // the server and the client name asked for
  // Set on libjack's thread when the server shuts the client down; read by the host thread.
  std::atomic<bool> shut_down{false};
  // Hands the shutdown over to the owner's report; made before the callback is set, never reset
  // (libjack's thread may note into it until the client is closed).
  std::optional<jack_shutdown::Watch> watch;
  // What other programs connect the ports to, followed on libjack's notification thread; made
  // before that callback is set, never reset.
  std::optional<jack_routing::Tracker> routing;
};

// Clients whose server went away: never called again, kept for the rest of the process (libjack
// may still run their threads until it releases them).
Guarded<std::vector<std::unique_ptr<Client>>>& left_to_libjack() {
  static auto* const kept = new Guarded<std::vector<std::unique_ptr<Client>>>;
  return *kept;
}

void leave_to_libjack(std::unique_ptr<Client> client) {
  client->watch->forget();  // its owner let go: a late shutdown concerns nobody
  if (auto kept = left_to_libjack().lock()) (*kept)->push_back(std::move(client));
  else (void)client.release();  // a broken list: the client is kept all the same
}

// Process thread.
void render_block_rt(Client& client, jack_nframes_t frames) noexcept {
  const std::size_t channels = client.ports.size();
  for (std::size_t c = 0; c < channels; ++c)
    client.buffers[c] = static_cast<float*>(jack_port_get_buffer(client.ports[c], frames));
  for (jack_nframes_t done = 0; done < frames;) {
    const jack_nframes_t part = std::min<jack_nframes_t>(frames - done, scratch_frames);
    float* scratch = client.scratch.data();
    if (client.direction == Direction::output) {
      std::fill_n(scratch, static_cast<std::size_t>(part) * channels, 0.0f);
      client.callback(scratch, nullptr, part, 0.0, 0, client.user);
      for (std::size_t c = 0; c < channels; ++c)
        for (jack_nframes_t i = 0; i < part; ++i) client.buffers[c][done + i] = scratch[i * channels + c];
    } else {
      for (std::size_t c = 0; c < channels; ++c)
        for (jack_nframes_t i = 0; i < part; ++i) scratch[i * channels + c] = client.buffers[c][done + i];
      client.callback(nullptr, scratch, part, 0.0, 0, client.user);
    }
    done += part;
  }
}

// Process thread. JACK2 cancels the process thread of a client it deactivates, at any instruction;
// taken inside the block (where nothing may throw) that cancel would end the program. The block
// runs with cancelling held off, and a cancel that came meanwhile is taken on the way out, where it
// unwinds into libjack as it would have in libjack's own wait. Not noexcept for that reason only.
int process_rt(jack_nframes_t frames, void* arg) {
  int cancel_state = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  render_block_rt(*static_cast<Client*>(arg), frames);
  pthread_setcancelstate(cancel_state, nullptr);
  return 0;
}

// libjack's thread (the process thread among them): the mark and the hand-over, nothing else, since
// the client must not be called from here.
void on_shutdown(jack_status_t, const char* reason, void* arg) noexcept {
  auto& client = *static_cast<Client*>(arg);
  client.shut_down.store(true, std::memory_order_release);
  client.watch->note_rt(reason);
}

// libjack's notification thread: a connection was made or broken somewhere on the server. Ours
// are noted by name; a client the server shut down hears no more, so the connections it had when
// it went are the ones kept (the server takes them down with it).
void on_connect(jack_port_id_t a, jack_port_id_t b, int connected, void* arg) noexcept {
  auto& client = *static_cast<Client*>(arg);
  if (client.shut_down.load(std::memory_order_acquire)) return;
  jack_port_t* first = jack_port_by_id(client.handle, a);
  jack_port_t* second = jack_port_by_id(client.handle, b);
  const char* first_name = first ? jack_port_name(first) : nullptr;
  const char* second_name = second ? jack_port_name(second) : nullptr;
  if (first_name && second_name) client.routing->note(first_name, second_name, connected != 0);
}

// Whether the client is still its server's: not shut down, and the server the run it was opened on.
bool live(const Client& client) {
  return !client.shut_down.load(std::memory_order_acquire) && jack_socket::server_run(client.server) == client.run;
}

// The device's audio ports of the kind the stream connects to, in the server's order.
std::vector<std::string> device_ports(jack_client_t* handle, const std::string& device, Direction direction) {
  std::vector<std::string> names;
  const unsigned long flags = direction == Direction::output ? JackPortIsInput : JackPortIsOutput;
  const char** ports = jack_get_ports(handle, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
  if (!ports) return names;
  const std::string prefix = device + ":";
  for (const char** port = ports; *port; ++port)
    if (std::string_view(*port).starts_with(prefix)) names.emplace_back(*port);
  jack_free(ports);
  return names;
}

class JackStream final : public Stream {
public:
  JackStream(std::unique_ptr<Client> client, std::uint32_t frames, long latency)
      : client_(std::move(client)), frames_(frames), latency_(latency) {}

  // A client whose server shut it down, or whose server is not the run it was opened on, is
  // dead to libjack, which releases it itself at the next client open of this process; calling
  // it here could wait on a server that is gone or use a client libjack already freed.
  ~JackStream() override {
    if (!live(*client_)) {
      leave_to_libjack(std::move(client_));
      return;
    }
    jack_presence::LibraryCall call;
    jack_deactivate(client_->handle);
    jack_client_close(client_->handle);
  }

  std::expected<void, std::string> start() override {
    if (jack_activate(client_->handle) != 0) return std::unexpected(std::string("the JACK server did not start the stream"));
    const auto theirs = device_ports(client_->handle, client_->device, client_->direction);
    for (std::size_t c = 0; c < client_->ports.size() && c < theirs.size(); ++c) {
      const char* ours = jack_port_name(client_->ports[c]);
      const bool output = client_->direction == Direction::output;
      const int failed = output ? jack_connect(client_->handle, ours, theirs[c].c_str())
                                : jack_connect(client_->handle, theirs[c].c_str(), ours);
      if (failed != 0 && failed != EEXIST)
        return std::unexpected(text::fill("the JACK server did not connect {} to {}", ours, theirs[c]));
    }
    jack_routing::restore(client_->routing_key, client_->handle, client_->ports, client_->direction == Direction::output);
    return {};
  }
  // Before the client closes: what other programs connected its ports to, for the next stream. A
  // live client reads them from the server (a change announced a moment ago may not have reached
  // it yet); one dead to libjack is not asked, and keeps what the server announced while it lived.
  void keep_routing() {
    jack_routing::keep(client_->routing_key, live(*client_)
                                                 ? jack_routing::read(client_->handle, client_->ports, client_->device)
                                                 : client_->routing->peers());
  }
  std::uint32_t frames() const override { return frames_; }
  long latency_frames() const override { return latency_; }

private:
  std::unique_ptr<Client> client_;
  std::uint32_t frames_;
  long latency_;
};

// The stream as it is handed out: on its way out, its routing is kept before its client goes.
class RoutedStream final : public Stream {
public:
  explicit RoutedStream(std::unique_ptr<JackStream> stream) : stream_(std::move(stream)) {}
  ~RoutedStream() override { stream_->keep_routing(); }
  std::expected<void, std::string> start() override { return stream_->start(); }
  std::uint32_t frames() const override { return stream_->frames(); }
  long latency_frames() const override { return stream_->latency_frames(); }

private:
  std::unique_ptr<JackStream> stream_;
};

// Closes a client that never ran; its server answered a moment ago.
void close_unstarted(Client& client) {
  jack_presence::LibraryCall call;
  jack_client_close(client.handle);
}

}  // namespace

std::expected<std::unique_ptr<Stream>, std::string> open(const Request& request, BlockCallback callback,
                                                        void* user, std::shared_ptr<void> keep,
                                                        jack_shutdown::Report on_lost) {
  if (request.channels == 0) return std::unexpected(std::string("the stream has no channels"));
  auto client = std::make_unique<Client>();
  client->direction = request.direction;
  client->callback = callback;
  client->user = user;
  client->keep = std::move(keep);
  client->device = request.device;
  client->server = jack_socket::server_name();
  client->run = jack_socket::server_run(client->server);
  client->routing_key = client->server + "\n" + request.client_name;
  // A JACK2 server that was killed: libjack could wait on what it left. A server that makes no
  // JACK2 socket (PipeWire's JACK) has no run; only its shutdown tells that it went away.
  if (!client->run && jack_socket::left_behind(client->server))
    return std::unexpected(std::string("the JACK server is not running"));
  jack_status_t status{};
  client->handle = [&] {
    jack_presence::LibraryCall call;
    return jack_client_open(request.client_name.c_str(), JackNoStartServer, &status);
  }();
  if (!client->handle) return std::unexpected(std::string("the JACK server cannot be reached"));

  auto fail = [&](std::string text) {
    close_unstarted(*client);
    return std::unexpected(std::move(text));
  };
  const std::uint32_t rate = jack_get_sample_rate(client->handle);
  if (rate != request.sample_rate)
    return fail(text::fill("the JACK server runs at {} Hz, not {} Hz", rate, request.sample_rate));
  const auto theirs = device_ports(client->handle, request.device, request.direction);
  if (theirs.size() < request.channels)
    return fail(text::fill("{} has {} port(s), fewer than {} channel(s)", request.device, theirs.size(), request.channels));

  const bool output = request.direction == Direction::output;
  for (std::uint32_t c = 0; c < request.channels; ++c) {
    const std::string name = text::fill(output ? "outport {}" : "inport {}", c);
    jack_port_t* port = jack_port_register(client->handle, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                           output ? JackPortIsOutput : JackPortIsInput, 0);
    if (!port) return fail(text::fill("the JACK server refused the port {}", name));
    client->ports.push_back(port);
  }
  client->buffers.assign(request.channels, nullptr);
  client->scratch.assign(static_cast<std::size_t>(scratch_frames) * request.channels, 0.0f);

  jack_latency_range_t range{0, 0};
  if (jack_port_t* first = jack_port_by_name(client->handle, theirs.front().c_str()))
    jack_port_get_latency_range(first, output ? JackPlaybackLatency : JackCaptureLatency, &range);
  const std::uint32_t frames = jack_get_buffer_size(client->handle);

  std::vector<std::string> names;
  for (jack_port_t* port : client->ports) names.emplace_back(jack_port_name(port));
  client->routing.emplace(std::move(names), request.device);
  if (jack_set_process_callback(client->handle, &process_rt, client.get()) != 0 ||
      jack_set_port_connect_callback(client->handle, &on_connect, client.get()) != 0)
    return fail(std::string("the JACK server refused the stream's callback"));
  client->watch.emplace(on_lost, user, output ? "output" : "input");
  jack_on_info_shutdown(client->handle, &on_shutdown, client.get());
  return std::make_unique<RoutedStream>(std::make_unique<JackStream>(std::move(client), frames, static_cast<long>(range.min)));
}

}  // namespace native_engine::audio::jack_stream
