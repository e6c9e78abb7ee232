// jack_presence: whether a JACK server answers, asked as every JACK client asks: a client open of
// libjack that never starts a server. So JACK2, PipeWire's JACK library and any other libjack
// count alike. A JACK2 server that was killed leaves its socket and shared memory behind, on which
// libjack can wait; such leftovers are told from the socket first and answer no. Under JACK2's own
// library, a server without a socket file is not asked about at all (see server_answers).
//
// Threads: any thread but an audio one; a look opens and closes a short-lived client.
#pragma once

#include <mutex>

namespace native_engine::jack_presence {

// True when a client of the server that JACK_DEFAULT_SERVER names ("default" when unset) opens.
bool server_answers();

// Makes libjack quiet for the rest of the process: its error and info lines would say at every
// look that no server runs. The engine's own clients report by their return values. Any thread;
// the first call of any of these functions does it.
void silence_libjack();

// Held around every open and close of a libjack client in this process (RtAudio's and RtMidi's
// included). libjack keeps a metadata database shared by every JACK client and server of the user;
// a process that ends while one of its threads is inside it leaves the database's lock held, and
// every later JACK client of the user then waits for good. The process's end waits for the call
// in progress instead (`hold_for_exit`). Reentrant: a look inside a held call takes it again.
// `over_jack` false takes nothing, for a layer that uses JACK only on some machines.
class LibraryCall {
public:
  explicit LibraryCall(bool over_jack = true);
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;

private:
  bool held_;
};

// Waits up to two seconds for a libjack call in progress to end, then keeps every other thread
// out of libjack for the rest of the process. For the process's end: it runs at `exit` once this
// process has used JACK, and a program that ends otherwise (`_Exit`, a signal) calls it first.
void hold_for_exit();

}  // namespace native_engine::jack_presence
