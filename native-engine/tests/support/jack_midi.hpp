// Test support for MIDI over JACK: `JackMidiReader` is a plain JACK client with one MIDI input,
// "midi_in", that keeps every message it is sent, so a test can read what another program (the
// engine's keyboard port) plays. It works beside `JackServer` (jack_server.hpp).
#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class JackMidiReader {
public:
  using Bytes = std::vector<std::uint8_t>;

  explicit JackMidiReader(const std::string& name = "midi-reader") {
    jack_status_t status;
    client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (!client_) throw std::runtime_error("the MIDI reader cannot reach the JACK server");
    in_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &JackMidiReader::process, this);
    jack_activate(client_);
  }
  ~JackMidiReader() {
    jack_deactivate(client_);
    jack_client_close(client_);
  }
  JackMidiReader(const JackMidiReader&) = delete;
  JackMidiReader& operator=(const JackMidiReader&) = delete;

  // Connects every MIDI output port whose name contains `part` to midi_in; how many are connected.
  int listen_to(const std::string& part) {
    const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    int connected = 0;
    for (const char** port = ports; port && *port; ++port) {
      if (std::string(*port).find(part) == std::string::npos) continue;
      const int result = jack_connect(client_, *port, jack_port_name(in_));
      if (result == 0 || result == EEXIST) ++connected;
    }
    if (ports) jack_free(ports);
    return connected;
  }

  std::vector<Bytes> heard() {
    std::lock_guard guard(lock_);
    return heard_;
  }
  void clear() {
    std::lock_guard guard(lock_);
    heard_.clear();
  }
  // Waits until `message` arrived, for at most `limit`.
  bool wait_for(const Bytes& message, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto all = heard();
      if (std::ranges::find(all, message) != all.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

private:
  // Test code: a lock here is fine, the engine's own callbacks never take one.
  static int process(jack_nframes_t frames, void* self_pointer) {
    auto& self = *static_cast<JackMidiReader*>(self_pointer);
    void* buffer = jack_port_get_buffer(self.in_, frames);
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    std::lock_guard guard(self.lock_);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) == 0) self.heard_.emplace_back(event.buffer, event.buffer + event.size);
    }
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* in_ = nullptr;
  std::mutex lock_;  // guards heard_
  std::vector<Bytes> heard_;
};

}  // namespace test_support
