// jack_socket: what the socket file of a JACK2 server tells without asking libjack: which run of
// the server answers, and whether a killed one left its socket behind. Other JACK servers
// (PipeWire's JACK library) make no such file; jack_presence.hpp asks libjack itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace native_engine::jack_socket {

// True when a JACK2 server named `name` left its socket behind with nothing answering on it (it was
// killed): a client of JACK2's libjack could then wait on its leftovers. Any thread; never blocks.
bool left_behind(const std::string& name);

// The server clients reach now: JACK_DEFAULT_SERVER, "default" when unset or empty. Any thread.
std::string server_name();

// Which run of the server `name` answers: its socket's file identity, which a restarted server
// makes anew. None while that server is not running, and none when its socket is left behind by a
// server that was killed (nothing answers on it). Any thread; never blocks.
struct ServerRun {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const ServerRun&) const = default;
};
std::optional<ServerRun> server_run(const std::string& name);

}  // namespace native_engine::jack_socket
