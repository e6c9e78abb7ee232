// orvalune-app: the program entry. Started as "--scan-bundle" {format} {path} it is the plug-in
// scan child: it answers for that bundle and ends before anything else starts. Otherwise, until
// the desktop shell exists, it starts the engine the way the shell will: read the configuration,
// make sure no other engine holds the port, start the engine and serve it on the thread
// "engine-server". The process then lives until it is ended. No main-thread runner is installed
// yet, so plug-in calls run on the thread that makes them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/child_process.hpp"
#include "engine/engine.hpp"
#include "base/log.hpp"
#include "plugins/isolated/scan_child.hpp"
#include "server/runtime.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

namespace {

namespace net = boost::asio;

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

// Every page, plug-in scan and job holds files; the soft limit a desktop session hands down is
// often 1024, far below what the system allows. A refusal leaves the limit as it was.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// The server thread: a multi-thread runtime running `Engine::serve` until it gives up.
void serve(native_engine::engine::Engine engine) {
  using namespace native_engine;
  runtime::Runtime runtime(std::max(2u, std::thread::hardware_concurrency()));
  net::co_spawn(runtime.context(), engine::Engine::serve(std::move(engine), runtime),
                [&](std::exception_ptr escaped, std::string error) {
                  if (escaped) error = "the server failed";
                  log::failure("app", text::fill("the engine stopped serving: {}", error));
                  runtime.stop();
                });
  runtime.run();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace native_engine;
  child_process::ignore_sigpipe();
  plugins::isolated::run_scan_child_if_asked(argc, argv);
  raise_open_file_limit();
  const auto config = engine::EngineConfig::from_env();
  if (!port_is_free(config.port)) {
    log::failure("app", text::fill("Another Orvalune engine already runs on this computer (port {}).", config.port));
    return 1;
  }
  auto started = std::make_shared<engine::Engine>(engine::Engine::start(config));
  threads::spawn_or_end("engine-server", "app", "the engine's server thread",
                        [started] { serve(std::move(*started)); });
  // The engine has no orderly stop: it lives until the process is ended.
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
