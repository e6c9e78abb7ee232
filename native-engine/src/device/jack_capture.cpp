/*
 * Asks the JACK server for its physical audio outputs through a short-lived client and reduces
 * their names to the distinct clients that own them.
 */
#include "device/jack_capture.hpp"

#include <jack/jack.h>

#include <algorithm>
#include <string_view>

#include "device/jack_presence.hpp"
#include "device/jack_socket.hpp"

namespace native_engine::jack_capture {

bool is_monitor_port(const std::string& port) {
  const auto colon = port.find(':');
  const std::string_view name = colon == std::string::npos ? std::string_view(port) : std::string_view(port).substr(colon + 1);
  return name.find("monitor") != std::string_view::npos || name.find("Monitor") != std::string_view::npos;
}

std::vector<std::string> capture_clients() {
  std::vector<std::string> clients;
  if (jack_socket::left_behind(jack_socket::server_name())) return clients;
  // Declared before the client opens, so that the lock is held until after the close on every
  // return path.
  jack_presence::LibraryCall call;  // silences libjack too
  jack_status_t status{};
  jack_client_t* client = jack_client_open("orvalune-look", JackNoStartServer, &status);
  if (!client) return clients;
  // A capture port counts as an output in JACK's graph, because it feeds other ports.
  if (const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput | JackPortIsPhysical)) {
    for (const char** port = ports; *port; ++port) {
      const std::string name = *port;
      const std::string owner = name.substr(0, name.find(':'));
      if (is_monitor_port(name) || owner.starts_with("orvalune")) continue;
      // Ports system:capture_1 and system:capture_2 both give "system", which is listed once.
      if (std::ranges::find(clients, owner) == clients.end()) clients.push_back(owner);
    }
    jack_free(ports);
  }
  jack_client_close(client);
  return clients;
}

}  // namespace native_engine::jack_capture
