// jack_socket: whether the JACK server that clients would reach is running, told by the socket it
// answers on. The device layers look first so that libjack never starts a server, waits on a
// server that is not there, or prints its connection failures at every look.
#pragma once

namespace native_engine::jack_socket {

// True when the socket of the server named by JACK_DEFAULT_SERVER ("default" when unset or empty)
// exists for this user. Any thread.
bool server_present();

}  // namespace native_engine::jack_socket
