// jack_presence: whether a JACK server answers, asked as every JACK client asks: a client open of
// libjack that never starts a server. So JACK2, PipeWire's JACK library and any other libjack
// count alike. A JACK2 server that was killed leaves its socket and shared memory behind, on which
// libjack can wait; such leftovers are told from the socket first and answer no. Under JACK2's own
// library, a server without a socket file is not asked about at all (see server_answers).
//
// Threads: any thread but an audio one; a look opens and closes a short-lived client.
#pragma once

namespace native_engine::jack_presence {

// True when a client of the server that JACK_DEFAULT_SERVER names ("default" when unset) opens.
bool server_answers();

// Makes libjack quiet for the rest of the process: its error and info lines would say at every
// look that no server runs. The engine's own clients report by their return values. Any thread;
// the first call of any of these functions does it.
void silence_libjack();

}  // namespace native_engine::jack_presence
