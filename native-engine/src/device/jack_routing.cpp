#include "device/jack_routing.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "base/guarded.hpp"

namespace native_engine::audio::jack_routing {
namespace {

// By key; never destroyed, like the layer that uses it.
Guarded<std::map<std::string, Peers>>& kept() {
  static auto* const routing = new Guarded<std::map<std::string, Peers>>;
  return *routing;
}

}  // namespace

Peers peers_of(jack_client_t* client, const std::vector<jack_port_t*>& ports, const std::string& device) {
  Peers peers(ports.size());
  const std::string prefix = device + ":";
  for (std::size_t p = 0; p < ports.size(); ++p) {
    const char** connected = jack_port_get_all_connections(client, ports[p]);
    for (const char** name = connected; name && *name; ++name)
      if (!std::string_view(*name).starts_with(prefix)) peers[p].emplace_back(*name);
    if (connected) jack_free(connected);
  }
  return peers;
}

void keep(const std::string& key, Peers peers) {
  // A stream with nothing to keep leaves what is kept: one that failed to start never got it back.
  if (std::ranges::all_of(peers, [](const auto& port) { return port.empty(); })) return;
  if (auto routing = kept().lock()) (**routing)[key] = std::move(peers);
}

void restore(const std::string& key, jack_client_t* client, const std::vector<jack_port_t*>& ports, bool outputs) {
  Peers peers;
  if (auto routing = kept().lock()) {
    auto found = (*routing)->find(key);
    if (found == (*routing)->end()) return;
    peers = std::move(found->second);
    (*routing)->erase(found);
  }
  for (std::size_t p = 0; p < ports.size() && p < peers.size(); ++p) {
    const char* ours = jack_port_name(ports[p]);
    for (const auto& peer : peers[p])
      (void)(outputs ? jack_connect(client, ours, peer.c_str()) : jack_connect(client, peer.c_str(), ours));
  }
}

}  // namespace native_engine::audio::jack_routing
