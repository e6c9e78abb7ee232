// jack_routing: what other JACK programs connected a stream's ports to (a recorder, a mixer),
// kept when the stream closes, so that the next stream of the same client connects its ports to
// them again and a reopen (another buffer size, "Restart audio") keeps the user's routing. The
// device's own ports are left out: every stream connects to those itself.
//
// Threads: the thread that opens and drops streams (the audio host). The client given must be
// live: its server is still the run it was opened on.
#pragma once

#include <jack/jack.h>

#include <string>
#include <vector>

namespace native_engine::audio::jack_routing {

// Per port of a stream, in the stream's order, the full names of the other programs' ports it is
// connected to.
using Peers = std::vector<std::vector<std::string>>;

// What `ports` are connected to now, the ports of `device` left out.
Peers peers_of(jack_client_t* client, const std::vector<jack_port_t*>& ports, const std::string& device);

// Keeps `peers` for the next stream of `key` (a server and a client name), replacing what was kept;
// peers without a single connection change nothing.
void keep(const std::string& key, Peers peers);

// Connects `ports` (outputs feed their peers, inputs are fed by them) to what was kept for `key`,
// and forgets it. A peer that is gone, or a connection the server refuses, is left out.
void restore(const std::string& key, jack_client_t* client, const std::vector<jack_port_t*>& ports, bool outputs);

}  // namespace native_engine::audio::jack_routing
