#include "start_engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "server/runtime.hpp"

namespace orvalune_app {
namespace {

namespace net = boost::asio;
using namespace native_engine;

// Binds 127.0.0.1 at the port and lets go again; false when the bind fails for any reason. With
// address reuse, as the listener binds: a connection of an engine that just ended, waiting out its
// TIME-WAIT, does not count, while a listening engine still does.
bool port_is_free(std::uint16_t port) {
  net::io_context context;
  net::ip::tcp::acceptor probe(context);
  boost::system::error_code error;
  probe.open(net::ip::tcp::v4(), error);
  if (!error) probe.set_option(net::ip::tcp::acceptor::reuse_address(true), error);
  if (!error) probe.bind({net::ip::make_address_v4("127.0.0.1"), port}, error);
  return !error;
}

}  // namespace

void serve_engine(engine::Engine engine, std::shared_ptr<AppState> state) {
  runtime::Runtime runtime(std::max(2u, std::thread::hardware_concurrency()));
  net::co_spawn(runtime.context(), engine::Engine::serve(std::move(engine), runtime),
                [&](std::exception_ptr escaped, std::string error) {
                  if (escaped) error = "the server failed";
                  log::failure("app", text::fill("the engine stopped serving: {}", error));
                  if (auto problem = state->problem.lock())
                    **problem = text::fill("The engine stopped serving: {}", error);
                  runtime.stop();
                });
  runtime.run();
}

std::shared_ptr<AppState> start_engine() {
  auto state = std::make_shared<AppState>();
  const auto config = engine::EngineConfig::from_env();
  if (!port_is_free(config.port)) {
    const auto problem = text::fill("Another Orvalune engine already runs on this computer (port {}).", config.port);
    log::failure("app", problem);
    **state->problem.lock() = problem;
    return state;
  }
  auto started = std::make_shared<engine::Engine>(engine::Engine::start(config));
  state->engine = started->shared;
  threads::spawn_or_end("engine-server", "app", "the engine's server thread",
                        [started, state] { serve_engine(std::move(*started), state); });
  return state;
}

}  // namespace orvalune_app
