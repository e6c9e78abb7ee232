// pages: what the engine tells the pages. The hello generation (every move makes `publish` send a
// fresh hello to every page), the outbox of messages for every page's next tick, the registry of
// open pages, and the origins that may connect.
//
// Threads: any. The outbox lock is a leaf: nothing else is taken while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "protocol/protocol.hpp"

namespace native_engine::connections {
class Connections;
}

namespace native_engine::server {

class Pages {
public:
  Pages(std::shared_ptr<std::atomic<std::uint64_t>> hello_generation, std::vector<std::string> origins);

  // Something `hello` shows changed: every page gets a fresh hello at the next tick.
  void changed() noexcept { hello_generation->fetch_add(1); }
  // Queues a message for every page at the next `publish` tick; dropped when the outbox lock is
  // marked broken.
  void notify(protocol::ServerMessage message);
  // The messages queued since the last call.
  std::vector<protocol::ServerMessage> take_queued();

  // Shared with the audio host, the MIDI hub and the virtual keyboard, which move it too.
  const std::shared_ptr<std::atomic<std::uint64_t>> hello_generation;
  const std::vector<std::string> origins;
  const std::shared_ptr<connections::Connections> connections;
  Guarded<std::vector<protocol::ServerMessage>> outbox;
};

}  // namespace native_engine::server
