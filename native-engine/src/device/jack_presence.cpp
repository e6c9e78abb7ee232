#include "device/jack_presence.hpp"

#include <jack/jack.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "device/jack_socket.hpp"

namespace native_engine::jack_presence {
namespace {
void say_nothing(const char*) {}

// Never destroyed: threads may still be in libjack while the process's statics go.
std::recursive_timed_mutex& library_lock() {
  static auto* const lock = new std::recursive_timed_mutex;
  return *lock;
}

// JACK2's library names its versions 1.9.x; PipeWire's and JACK1's name theirs otherwise.
bool jack2_library() {
  static const bool jack2 = [] {
    const char* version = jack_get_version_string();
    return version && std::string_view(version).starts_with("1.9.");
  }();
  return jack2;
}

}  // namespace

void silence_libjack() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(&say_nothing);
    jack_set_info_function(&say_nothing);
    std::atexit(&hold_for_exit);
  });
}

LibraryCall::LibraryCall(bool over_jack) : held_(over_jack) {
  if (!held_) return;
  silence_libjack();
  library_lock().lock();
}

LibraryCall::~LibraryCall() {
  if (held_) library_lock().unlock();
}

void hold_for_exit() {
  // Held once per thread that ends the process, and never let go; a call that hangs in libjack
  // (a stopped server) does not hold the end up for longer than this.
  thread_local bool held = false;
  if (!held) held = library_lock().try_lock_for(std::chrono::seconds(2));
}

bool server_answers() {
  silence_libjack();
  // JACK2's libjack reaches a server only through its socket file: with none, or one left behind,
  // nothing can answer, and libjack is not asked. Each open takes the lock of libjack's metadata
  // database, shared by every JACK client of the user; a process that ends while one of its threads
  // holds it (threads die wherever they are at an exit) leaves it held for good, and every later
  // client waits on it. Another libjack is asked unless a JACK2 server left its socket behind.
  const auto name = jack_socket::server_name();
  if (jack2_library() ? !jack_socket::server_run(name) : jack_socket::left_behind(name)) return false;
  LibraryCall call;
  jack_status_t status{};
  jack_client_t* client = jack_client_open("orvalune-look", JackNoStartServer, &status);
  if (!client) return false;
  jack_client_close(client);
  return true;
}

}  // namespace native_engine::jack_presence
