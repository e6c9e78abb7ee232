/*
 * Filters a stream's connections down to those with other programs' ports, and stores them per key
 * between streams. Announced changes and a direct read of the server's graph both go through
 * Tracker::note, so the same filter applies to either. The result passes through keep when it is
 * to outlive the stream, and restore takes it out again to reconnect the ports by position, so
 * both streams must list their ports in the same order.
 */
#include "device/jack_routing.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace native_engine::audio::jack_routing {
namespace {

// By key; never destroyed, like the layer that uses it.
Guarded<std::map<std::string, Peers>>& kept() {
  static auto* const routing = new Guarded<std::map<std::string, Peers>>;
  return *routing;
}

}  // namespace

// The colon makes the prefix match a whole client name: "system:" covers system:playback_1 but not
// system2:in. Peers starts with one empty list per port, which lets note index it by port
// position.
Tracker::Tracker(std::vector<std::string> ours, std::string device)
    : ours_(std::move(ours)), device_prefix_(std::move(device) + ":"), peers_(Peers(ours_.size())) {}

void Tracker::note(std::string_view a, std::string_view b, bool connected) noexcept {
  // Gives ours_.size() for a name that is not one of the stream's ports.
  auto index_of = [&](std::string_view name) { return std::ranges::find(ours_, name) - ours_.begin(); };
  auto ours = index_of(a);
  std::string_view theirs = b;
  if (static_cast<std::size_t>(ours) == ours_.size()) {
    ours = index_of(b);
    theirs = a;
  }
  if (static_cast<std::size_t>(ours) == ours_.size() || theirs.starts_with(device_prefix_)) return;
  if (static_cast<std::size_t>(index_of(theirs)) != ours_.size()) return;  // two of ours
  try {
    auto peers = peers_.lock();
    if (!peers) return;
    auto& port = (**peers)[static_cast<std::size_t>(ours)];
    const auto found = std::ranges::find(port, theirs);
    // A connection announced twice is stored once, and a break of an unknown one is ignored.
    if (connected && found == port.end()) port.emplace_back(theirs);
    if (!connected && found != port.end()) port.erase(found);
  } catch (...) {
    // No memory for the name: that connection is not brought back by the next stream.
  }
}

Peers Tracker::peers() {
  if (auto peers = peers_.lock()) return **peers;
  return {};
}

Peers read(jack_client_t* client, const std::vector<jack_port_t*>& ports, const std::string& device) {
  std::vector<std::string> ours;
  for (jack_port_t* port : ports) ours.emplace_back(jack_port_name(port));
  Tracker connections(ours, device);
  for (std::size_t p = 0; p < ports.size(); ++p) {
    const char** connected = jack_port_get_all_connections(client, ports[p]);
    for (const char** name = connected; connected && *name; ++name) connections.note(ours[p], *name, true);
    if (connected) jack_free(connected);
  }
  return connections.peers();
}

void keep(const std::string& key, Peers peers) {
  // A stream with nothing to keep leaves what is kept: one that failed to start never got it back.
  if (std::ranges::all_of(peers, [](const auto& port) { return port.empty(); })) return;
  if (auto routing = kept().lock()) (**routing)[key] = std::move(peers);
}

void restore(const std::string& key, jack_client_t* client, const std::vector<jack_port_t*>& ports, bool outputs) {
  Peers peers;
  // The entry is moved out and erased under the lock, which is released before the calls to JACK
  // below. If the lock is refused, peers stays empty and nothing is connected.
  if (auto routing = kept().lock()) {
    auto found = (*routing)->find(key);
    if (found == (*routing)->end()) return;
    peers = std::move(found->second);
    (*routing)->erase(found);
  }
  // When the port counts differ, only the positions both have are connected: 2 ports against 4
  // kept lists restore the first 2.
  for (std::size_t p = 0; p < ports.size() && p < peers.size(); ++p) {
    const char* ours = jack_port_name(ports[p]);
    for (const auto& peer : peers[p])
      (void)(outputs ? jack_connect(client, ours, peer.c_str()) : jack_connect(client, peer.c_str(), ours));
  }
}

}  // namespace native_engine::audio::jack_routing
