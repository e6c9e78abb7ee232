// Engine::serve: the engine's network side, on the server thread's runtime. It binds the listener,
// creates the broadcast channel, starts `publish` and `forward_midi`, and accepts pages for ever.
//
// A failed accept does not end serving: the errors of one connection (the peer gave up) and of
// resources (too many open files, no buffers) cost one line and a pause of 100 ms, so that a
// process holding idle connections cannot lock every page out until a restart. Only a listener
// that fails itself ends serving.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/engine.hpp"
#include "base/log.hpp"
#include "server/server.hpp"
#include "server/server_tasks.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

namespace native_engine::engine {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::size_t broadcast_capacity = 512;

// The errors after which the listener cannot accept again.
bool listener_failed(const boost::system::error_code& error) {
  namespace errc = boost::system::errc;
  return error == net::error::bad_descriptor || error == net::error::operation_aborted ||
         error == net::error::operation_not_supported || error == errc::invalid_argument ||
         error == errc::not_a_socket || error == errc::bad_address;
}

auto log_escape(std::string what) {
  return [what = std::move(what)](std::exception_ptr escaped) {
    if (escaped) threads::report_escape("server", what, escaped);
  };
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string all;
  for (const auto& text : texts) {
    if (!all.empty()) all += separator;
    all += text;
  }
  return all;
}

}  // namespace

net::awaitable<std::string> Engine::serve(Engine engine, runtime::Runtime& runtime,
                                          std::function<void(std::uint16_t)> on_listening) {
  auto executor = co_await net::this_coro::executor;
  tcp::acceptor listener(executor);
  boost::system::error_code error;
  const tcp::endpoint endpoint{net::ip::make_address_v4("127.0.0.1"), engine.port};
  listener.open(endpoint.protocol(), error);
  if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) listener.bind(endpoint, error);
  if (!error) listener.listen(net::socket_base::max_listen_connections, error);
  if (error) co_return error.message();
  const auto port = listener.local_endpoint(error).port();

  broadcast::Sender sender(broadcast_capacity);
  auto shared = engine.shared;
  net::co_spawn(executor,
                server::publish(shared, std::move(engine.reports), std::move(engine.retired),
                                std::move(engine.failures), sender, runtime.blocking()),
                log_escape("publish"));
  net::co_spawn(executor, server::forward_midi(shared, sender), log_escape("forward_midi"));
  log::info("server", text::fill("ws://127.0.0.1:{} · allowed origins: {}", port, joined(shared->pages.origins, ", ")));
  if (on_listening) on_listening(port);

  net::steady_timer pause(executor);
  std::uint64_t failed_tries = 0;  // of the burst under way; its first failure alone is logged
  while (true) {
    auto [accepted, socket] =
        co_await listener.async_accept(net::make_strand(executor), net::as_tuple(net::use_awaitable));
    if (!accepted) {
      if (failed_tries > 0)
        log::info("server", text::fill("accepting connections again after {} failed tries", failed_tries));
      failed_tries = 0;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      net::co_spawn(socket.get_executor(), server::connection(std::move(socket), shared, sender, runtime.blocking()),
                    log_escape("a page's connection"));
      continue;
    }
    if (listener_failed(accepted)) co_return accepted.message();
    if (failed_tries++ == 0)
      log::failure("server", text::fill("could not accept a connection: {} — trying again", accepted.message()));
    pause.expires_after(std::chrono::milliseconds(100));
    co_await pause.async_wait(net::as_tuple(net::use_awaitable));
  }
}

}  // namespace native_engine::engine
