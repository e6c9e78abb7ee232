// graph: one connection to the PipeWire server, as the engine's output and input use it. It runs
// PipeWire's thread loop, keeps what the registry says about the audio sinks and capture sources,
// the default sink and source ("default" metadata) and the clock settings ("settings" metadata),
// and tells the output streams opened on it when the server goes away, their sink goes or the
// default sink changes.
//
// Threads: `connect` and the readers on the engine's output thread (they take the loop's lock and
// may wait for the server, never on an audio thread); the registry and metadata events on
// PipeWire's loop thread. The loop thread and its objects end with the last reference.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/backends/endpoint.hpp"

namespace native_engine::pipewire {

// What the engine's output back end answers PipeWire's failures with, in the endpoint API's codes.
namespace codes {
inline constexpr wasapi_low::Status not_running = 0x88890010;      // no server answers
inline constexpr wasapi_low::Status no_sink = 0x80070490;          // no audio sink in the graph
inline constexpr wasapi_low::Status refused = 0x80004005;          // the server refused the stream
inline constexpr wasapi_low::Status went_away = 0x88890004;        // the stream's server or sink is gone
inline constexpr wasapi_low::Status foreign_event = 0x80070057;    // an event this system did not make
}  // namespace codes
// The sentence for one of those codes; none for any other code.
std::optional<std::string> message_for(wasapi_low::Status code);

struct Sink {
  std::uint32_t id = 0;
  std::string name;         // node.name: what a stream targets and the default metadata names
  std::string description;  // node.description: what a person reads
  std::uint32_t channels = 2;
};
// A capture source (a node of class Audio/Source, Audio/Source/Virtual or Audio/Duplex) has the
// same facts as a sink.
using Source = Sink;

// The graph's clock as its "settings" metadata says it, with PipeWire's own defaults.
struct ClockSettings {
  std::uint32_t rate = 48000;
  std::uint32_t quantum = 1024;
  std::uint32_t min_quantum = 32;
  std::uint32_t max_quantum = 2048;
  std::uint32_t force_rate = 0;
  std::uint32_t force_quantum = 0;
  // The rate the graph runs at: the forced one when there is one.
  std::uint32_t running_rate() const noexcept { return force_rate ? force_rate : rate; }
};

// A stream's stake in the graph: set and woken by the loop thread when the stream's output is lost.
struct Watch {
  std::uint32_t sink_id = 0;
  std::string default_name;  // the default sink's name when the stream follows the default, else empty
  std::atomic<bool> lost{false};
  std::function<void()> wake;  // loop thread, called once when `lost` is first set
};

class Graph {
 public:
  // Connects and reads the graph (two round trips, a few seconds at most). The codes above when no
  // server answers.
  static std::expected<std::shared_ptr<Graph>, wasapi_low::Status> connect();
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Snapshots; any thread but the loop's.
  std::vector<Sink> sinks();
  std::optional<std::string> default_sink_name();
  std::vector<Source> sources();
  // The node the "default" metadata names as the default source: WirePlumber names a sink there
  // (meaning its monitor) when the graph has no source.
  std::optional<std::string> default_source_name();
  ClockSettings clock();

  // For the streams: the loop and the core, used under `Lock`.
  pw_thread_loop* loop() const noexcept { return loop_; }
  pw_core* core() const noexcept { return core_; }
  struct Lock {
    explicit Lock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~Lock() { pw_thread_loop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    pw_thread_loop* loop_;
  };

  // Under `Lock`: a stream's watch is kept until it is forgotten; one already lost (the server
  // went, or its sink is not there any more) is marked lost at once.
  void watch(const std::shared_ptr<Watch>& watch);
  void forget(const std::shared_ptr<Watch>& watch);
  // Any thread: the server went away (an error on the core: the socket closed).
  bool gone() const noexcept { return gone_.load(); }

  // Loop thread (the C callbacks). Public for them only.
  struct Listeners;
  void on_global(std::uint32_t id, const char* type, const spa_dict* props);
  void on_global_remove(std::uint32_t id);
  void on_core_done(std::uint32_t id, int seq);
  void on_core_error(std::uint32_t id, int res);
  void on_metadata(bool defaults, const char* key, const char* value);
  void on_node_info(std::uint32_t id, const spa_dict* props);

 private:
  Graph();
  bool round_trip();
  void lose(Watch& watch);
  void lose_all_matching(auto&& matches);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  std::unique_ptr<Listeners> listeners_;
  // Loop thread, or under `Lock`:
  std::map<std::uint32_t, Sink> sinks_;
  std::optional<std::string> default_sink_;
  std::map<std::uint32_t, Source> sources_;
  std::optional<std::string> default_source_;
  ClockSettings clock_;
  std::vector<std::shared_ptr<Watch>> watches_;
  int done_seq_ = -1;
  std::atomic<bool> gone_{false};
};

}  // namespace native_engine::pipewire
