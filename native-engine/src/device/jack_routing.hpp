// jack_routing: what other JACK programs connected a stream's ports to (a recorder, a mixer),
// kept when the stream closes, so that the next stream of the same client connects its ports to
// them again and a reopen (another buffer size, "Restart audio") keeps the user's routing. The
// device's own ports are left out: every stream connects to those itself.
//
// The connections are followed as the server announces them (JACK's port-connect callback, on
// libjack's notification thread): a client the server dropped must not be asked about them any
// more. A live client's are read back when its stream closes, since the announcement of a change
// made a moment before may still be on its way to it.
//
// Threads: `Tracker::note` on libjack's notification thread; the rest on the thread that opens and
// drops streams (the audio host). The audio thread touches none of it.
#pragma once

#include <jack/jack.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"

namespace native_engine::audio::jack_routing {

// Per port of a stream, in the stream's order, the full names of the other programs' ports it is
// connected to.
using Peers = std::vector<std::vector<std::string>>;

// The connections of one stream's ports, as the server announced them.
class Tracker {
public:
  // `ours`: the stream's ports' full names, in its order; `device`: the client whose ports are
  // left out ("system").
  Tracker(std::vector<std::string> ours, std::string device);

  // A connection between the ports named `a` and `b` was made (`connected`) or broken. Those that
  // do not join one of ours to another program's port change nothing. Notification thread; takes
  // only the tracker's own lock, which the audio thread never waits on.
  void note(std::string_view a, std::string_view b, bool connected) noexcept;
  // What our ports are connected to now, as announced.
  Peers peers();

private:
  const std::vector<std::string> ours_;
  const std::string device_prefix_;
  Guarded<Peers> peers_;
};

// What `ports` (in the stream's order) are connected to now, read from the server's graph through
// `client`, which must be live; the device's ports and the stream's own are left out.
Peers read(jack_client_t* client, const std::vector<jack_port_t*>& ports, const std::string& device);

// Keeps `peers` for the next stream of `key` (a server and a client name), replacing what was kept;
// peers without a single connection change nothing.
void keep(const std::string& key, Peers peers);

// Connects `ports` (outputs feed their peers, inputs are fed by them) to what was kept for `key`,
// and forgets it. A peer that is gone, or a connection the server refuses, is left out.
void restore(const std::string& key, jack_client_t* client, const std::vector<jack_port_t*>& ports, bool outputs);

}  // namespace native_engine::audio::jack_routing
