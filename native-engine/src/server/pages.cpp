/*
 * Messages from any thread gather in one outbox under its lock and leave in a single swap, so each
 * is handed out once, in the order queued.
 */
#include "server/pages.hpp"

#include "server/connections.hpp"

namespace native_engine::server {

Pages::Pages(std::shared_ptr<std::atomic<std::uint64_t>> generation, std::vector<std::string> allowed)
    : hello_generation(std::move(generation)), origins(std::move(allowed)),
      connections(std::make_shared<connections::Connections>()) {}

void Pages::notify(protocol::ServerMessage message) {
  if (auto queued = outbox.lock()) (*queued)->push_back(std::move(message));
}

std::vector<protocol::ServerMessage> Pages::take_queued() {
  std::vector<protocol::ServerMessage> queued;
  // With a broken lock the result is empty.
  if (auto queue = outbox.lock()) queued.swap(**queue);
  return queued;
}

}  // namespace native_engine::server
