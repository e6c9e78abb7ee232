#include "device/jack_presence.hpp"

#include <jack/jack.h>

#include <mutex>

#include "device/jack_socket.hpp"

namespace native_engine::jack_presence {
namespace {
void say_nothing(const char*) {}
}  // namespace

void silence_libjack() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(&say_nothing);
    jack_set_info_function(&say_nothing);
  });
}

bool server_answers() {
  silence_libjack();
  if (jack_socket::left_behind(jack_socket::server_name())) return false;
  jack_status_t status{};
  jack_client_t* client = jack_client_open("orvalune-look", JackNoStartServer, &status);
  if (!client) return false;
  jack_client_close(client);
  return true;
}

}  // namespace native_engine::jack_presence
