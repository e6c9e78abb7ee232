// orvalune-app: the program entry. Until the desktop shell exists it starts the engine the way the
// shell will: read the configuration, make sure no other engine holds the port, start the engine
// and run its server on the thread "engine-server". The process then lives until it is ended.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <thread>

#include "engine.hpp"
#include "log.hpp"
#include "text.hpp"
#include "threads.hpp"

namespace {

namespace net = boost::asio;

// Binds 127.0.0.1 at the port and lets go again; false when the bind fails for any reason.
bool port_is_free(std::uint16_t port) {
  net::io_context context;
  net::ip::tcp::acceptor probe(context);
  boost::system::error_code error;
  probe.open(net::ip::tcp::v4(), error);
  if (!error) probe.bind({net::ip::make_address_v4("127.0.0.1"), port}, error);
  return !error;
}

}  // namespace

int main() {
  using namespace native_engine;
  const auto config = engine::EngineConfig::from_env();
  if (!port_is_free(config.port)) {
    log::failure("app", text::fill("Another Orvalune engine already runs on this computer (port {}).", config.port));
    return 1;
  }
  auto started = std::make_shared<engine::Engine>(engine::Engine::start(config));
  threads::spawn_or_end("engine-server", "app", "the engine's server thread", [started] {
    // The serving loop comes with the server; until then the thread holds the listener.
    net::io_context context;
    net::ip::tcp::acceptor listener(context, {net::ip::make_address_v4("127.0.0.1"), started->port});
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  });
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
