// The server's asynchronous tasks: `publish` (every 100 ms: stats, queued messages, retired
// players, the audio host's failures, a fresh hello when the hello generation moved),
// `forward_midi` (every 2 ms: device MIDI to the pages) and `connection` (one per page: admission,
// greeting, then the page's socket, the broadcast channel and the page's outbox).
//
// Threads: the runtime's worker threads; a page's connection runs on a strand of its own.
// Blocking work goes to the runtime's blocking pool and is never awaited.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "audio/audio.hpp"
#include "base/broadcast.hpp"
#include "base/channel.hpp"
#include "project/player/project_player.hpp"
#include "server/runtime.hpp"
#include "server/server.hpp"
#include "base/spsc_ring.hpp"

namespace native_engine::server {

// Never returns; ends with the runtime.
boost::asio::awaitable<void> publish(std::shared_ptr<Shared> shared, RingConsumer<audio::AudioReport> reports,
                                     RingConsumer<project::Retired> retired, Receiver<std::string> failures,
                                     broadcast::Sender sender, runtime::BlockingPool& pool);

// Never returns; ends with the runtime.
boost::asio::awaitable<void> forward_midi(std::shared_ptr<Shared> shared, broadcast::Sender sender);

// One page's whole life on the accepted socket (whose executor is the page's strand). Never
// reports an error to its caller.
boost::asio::awaitable<void> connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<Shared> shared,
                                        broadcast::Sender sender, runtime::BlockingPool& pool);

}  // namespace native_engine::server
