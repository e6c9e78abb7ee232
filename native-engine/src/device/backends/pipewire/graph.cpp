/*
 * Keeps a current picture of a PipeWire server's audio nodes, default names and clock settings,
 * and tells watching streams when their output is lost. `connect` starts the loop thread,
 * registers C callbacks and waits for the first answers; each callback forwards to an `on_` method
 * that updates the maps on the loop thread. The readers copy that state under the loop's lock,
 * which is what keeps them apart from the callbacks. Removal of a sink, a moved default or a
 * closed socket all end in `lose`, which marks a watch and wakes its stream.
 */
#include "device/backends/pipewire/graph.hpp"

#include <pipewire/extensions/metadata.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <string_view>

#include "device/backends/pipewire/graph_props.hpp"

namespace native_engine::pipewire {
namespace {

// How long one round trip to the server may take before the connection counts as dead: generous,
// a loaded machine answers late, and this runs only when an output opens.
constexpr int round_trip_seconds = 5;

// The view points into the dictionary's own string, so it holds only as long as `props` does;
// callers copy what they keep. A null dictionary and a missing key both give no value.
std::optional<std::string_view> lookup(const spa_dict* props, const char* key) {
  if (!props) return std::nullopt;
  const char* value = spa_dict_lookup(props, key);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

// PipeWire names the user in a new context and its connection through getpwuid, whose answer the
// C library keeps in one buffer for the whole process: two graphs set up at once (the output opening
// while the inputs are listed) would overwrite or free each other's. One is set up at a time.
std::mutex& setting_up() {
  static std::mutex one;
  return one;
}

}  // namespace

std::optional<std::string> message_for(wasapi_low::Status code) {
  switch (code) {
    case codes::not_running: return "No PipeWire server answers";
    case codes::no_sink: return "PipeWire has no audio sink";
    case codes::refused: return "PipeWire refused the stream";
    case codes::went_away: return "The PipeWire server or its sink went away";
    case codes::foreign_event: return "The event was not made for PipeWire";
    default: return std::nullopt;
  }
}

// The C side: hooks and the proxies bound for sink details and metadata. Loop thread only.
struct Graph::Listeners {
  // One bound proxy and the data its events arrive with. The node and metadata event tables are
  // shared by all proxies, so `graph` and `id` here are how a callback knows which object it
  // speaks for.
  struct Bound {
    Graph* graph = nullptr;
    std::uint32_t id = 0;
    bool defaults = false;  // for metadata: "default" (true) or "settings"
    pw_proxy* proxy = nullptr;
    spa_hook hook{};
  };
  Graph* graph = nullptr;
  spa_hook core_hook{};
  spa_hook registry_hook{};
  pw_core_events core_events{};
  pw_registry_events registry_events{};
  pw_node_events node_events{};
  pw_metadata_events metadata_events{};
  std::list<Bound> nodes;     // stable addresses for the hooks' data
  std::list<Bound> metadata;

  // Unhooks and destroys the proxies bound for `id`; an id that was never bound changes nothing.
  // The hook lives inside the list element, so it must be unlinked before `erase` frees that
  // memory.
  void drop(std::list<Bound>& list, std::uint32_t id) {
    for (auto it = list.begin(); it != list.end();) {
      if (it->id != id) {
        ++it;
        continue;
      }
      spa_hook_remove(&it->hook);
      pw_proxy_destroy(it->proxy);
      it = list.erase(it);
    }
  }
  void drop_all() {
    for (auto* list : {&nodes, &metadata}) {
      for (auto& bound : *list) {
        spa_hook_remove(&bound.hook);
        pw_proxy_destroy(bound.proxy);
      }
      list->clear();
    }
  }
};

Graph::Graph() : listeners_(std::make_unique<Listeners>()) { listeners_->graph = this; }

std::expected<std::shared_ptr<Graph>, wasapi_low::Status> Graph::connect() {
  static std::once_flag initialised;
  // Runs once per process, however many graphs are connected, and before any other PipeWire call
  // here.
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

  std::shared_ptr<Graph> graph(new Graph());
  graph->loop_ = pw_thread_loop_new("pipewire-loop", nullptr);
  if (!graph->loop_) return std::unexpected(codes::not_running);
  if (pw_thread_loop_start(graph->loop_) < 0) return std::unexpected(codes::not_running);

  // Declared after `graph`, so every early return below unlocks before the last reference runs the
  // destructor, which must stop the loop without holding this lock. While it is held the loop
  // thread dispatches nothing, so the listeners can be added in peace.
  Lock lock(graph->loop_);
  {
    std::lock_guard one_at_a_time(setting_up());
    // The real-time client configuration: the data thread that runs the process callback gets a
    // real-time priority, as PipeWire's own players' do; without it a busy machine makes the graph
    // skip the engine's cycles.
    graph->context_ = pw_context_new(pw_thread_loop_get_loop(graph->loop_),
                                     pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!graph->context_) return std::unexpected(codes::not_running);
    graph->core_ = pw_context_connect(graph->context_, nullptr, 0);
    if (!graph->core_) return std::unexpected(codes::not_running);
  }

  auto& l = *graph->listeners_;
  l.core_events.version = PW_VERSION_CORE_EVENTS;
  l.core_events.done = [](void* data, std::uint32_t id, int seq) { static_cast<Graph*>(data)->on_core_done(id, seq); };
  l.core_events.error = [](void* data, std::uint32_t id, int, int res, const char*) {
    static_cast<Graph*>(data)->on_core_error(id, res);
  };
  // Needed before the first `round_trip`: without the `done` event that wait could end only by its
  // deadline.
  pw_core_add_listener(graph->core_, &l.core_hook, &l.core_events, graph.get());

  l.registry_events.version = PW_VERSION_REGISTRY_EVENTS;
  l.registry_events.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                                const spa_dict* props) { static_cast<Graph*>(data)->on_global(id, type, props); };
  l.registry_events.global_remove = [](void* data, std::uint32_t id) { static_cast<Graph*>(data)->on_global_remove(id); };
  graph->registry_ = pw_core_get_registry(graph->core_, PW_VERSION_REGISTRY, 0);
  if (!graph->registry_) return std::unexpected(codes::not_running);
  pw_registry_add_listener(graph->registry_, &l.registry_hook, &l.registry_events, graph.get());

  l.node_events.version = PW_VERSION_NODE_EVENTS;
  l.node_events.info = [](void* data, const pw_node_info* info) {
    auto* bound = static_cast<Listeners::Bound*>(data);
    // An info event may report other changes, such as the node's state; only one that carries
    // changed properties is passed on.
    if (info && (info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) bound->graph->on_node_info(bound->id, info->props);
  };
  l.metadata_events.version = PW_VERSION_METADATA_EVENTS;
  l.metadata_events.property = [](void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
    auto* bound = static_cast<Listeners::Bound*>(data);
    // The defaults and clock settings hang on the core's id; properties set on other subjects
    // concern single objects and are ignored.
    if (subject == PW_ID_CORE) bound->graph->on_metadata(bound->defaults, key, value);
    return 0;
  };

  // The first trip brings the globals (and binds what the graph needs), the second their details.
  if (!graph->round_trip() || !graph->round_trip()) return std::unexpected(codes::not_running);
  return graph;
}

// Teardown order matters. Proxies, hooks and the core go first, under the lock, so no callback can
// meet a half-removed object. The lock is released before the stop, because the stop joins a
// thread that may need it to finish. The context uses the loop, so the loop is destroyed last.
// Each pointer is tested since `connect` may have failed at any step.
Graph::~Graph() {
  if (loop_) {
    {
      Lock lock(loop_);
      listeners_->drop_all();
      if (registry_) {
        spa_hook_remove(&listeners_->registry_hook);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
      }
      if (core_) {
        spa_hook_remove(&listeners_->core_hook);
        pw_core_disconnect(core_);
      }
    }
    pw_thread_loop_stop(loop_);
  }
  if (context_) pw_context_destroy(context_);
  if (loop_) pw_thread_loop_destroy(loop_);
}

// Sends a sync and waits until the server echoes its number, which it does after handling
// everything sent earlier. The caller holds the loop's lock; the timed wait gives it up meanwhile,
// so `on_core_done` can run.
bool Graph::round_trip() {
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(round_trip_seconds);
  while (done_seq_ != seq && !gone_.load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // Waits at most a second at a time so that the deadline is checked even when nothing signals;
    // the whole wait can therefore overrun the limit by about a second.
    pw_thread_loop_timed_wait(loop_, 1);
  }
  return !gone_.load();
}

// Returns copies, in ascending order of id because the map is sorted, so the caller can use them
// after the lock is gone.
std::vector<Sink> Graph::sinks() {
  Lock lock(loop_);
  std::vector<Sink> listed;
  for (const auto& [id, sink] : sinks_) listed.push_back(sink);
  return listed;
}

std::optional<std::string> Graph::default_sink_name() {
  Lock lock(loop_);
  return default_sink_;
}

std::vector<Source> Graph::sources() {
  Lock lock(loop_);
  std::vector<Source> listed;
  for (const auto& [id, source] : sources_) listed.push_back(source);
  return listed;
}

std::optional<std::string> Graph::default_source_name() {
  Lock lock(loop_);
  return default_source_;
}

ClockSettings Graph::clock() {
  Lock lock(loop_);
  return clock_;
}

// Checks the present state as well as registering, since a sink that went between the caller's
// choice and this call would send no further event. In that case `lose` runs on the calling
// thread, and `wake` may fire before this returns.
void Graph::watch(const std::shared_ptr<Watch>& watch) {
  watches_.push_back(watch);
  const bool sink_there = sinks_.contains(watch->sink_id);
  const bool default_moved = !watch->default_name.empty() && default_sink_ && *default_sink_ != watch->default_name;
  if (gone_.load() || !sink_there || default_moved) lose(*watch);
}

// Matches by pointer, not by content; a watch that is not in the list is ignored. A lost watch
// also stays listed until it is forgotten here.
void Graph::forget(const std::shared_ptr<Watch>& watch) { std::erase(watches_, watch); }

void Graph::lose(Watch& watch) {
  // The exchange lets only the first loss through, so a sink removed just before the server goes
  // wakes the stream once. The flag is set before `wake`, so whoever is woken already sees it.
  if (watch.lost.exchange(true)) return;
  if (watch.wake) watch.wake();
}

// `wake` runs inside this loop over `watches_`, so it must not call `watch` or `forget`, which
// would change the vector during the iteration.
void Graph::lose_all_matching(auto&& matches) {
  for (const auto& watch : watches_)
    if (matches(*watch)) lose(*watch);
}

void Graph::on_global(std::uint32_t id, const char* type, const spa_dict* props) {
  auto& l = *listeners_;
  const std::string_view kind = type ? type : "";
  const auto media_class = lookup(props, PW_KEY_MEDIA_CLASS);
  const bool is_sink = media_class == "Audio/Sink";
  const bool is_source =
      media_class == "Audio/Source" || media_class == "Audio/Source/Virtual" || media_class == "Audio/Duplex";
  if (kind == PW_TYPE_INTERFACE_Node && (is_sink || is_source)) {
    // The two channels are a placeholder until `on_node_info` brings the node's properties.
    Sink node{.id = id,
              .name = std::string(lookup(props, PW_KEY_NODE_NAME).value_or("")),
              .description = std::string(lookup(props, PW_KEY_NODE_DESCRIPTION).value_or("")),
              .channels = 2};
    if (node.name.empty()) return;  // nothing a stream could target
    if (node.description.empty()) node.description = node.name;
    (is_sink ? sinks_ : sources_)[id] = std::move(node);
    // Binding makes the server send the node's info, which the second round trip in `connect`
    // waits for. If it fails, the node stays listed with what the registry said.
    auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!proxy) return;
    // The element is stored before the listener is added, because the hook and its data pointer
    // must refer to the final address.
    auto& bound = l.nodes.emplace_back(Listeners::Bound{this, id, false, proxy, {}});
    pw_proxy_add_object_listener(proxy, &bound.hook, &l.node_events, &bound);
  } else if (kind == PW_TYPE_INTERFACE_Metadata) {
    const auto name = lookup(props, PW_KEY_METADATA_NAME);
    // An absent name differs from both strings, so unnamed metadata is skipped too.
    if (name != "default" && name != "settings") return;
    auto* proxy =
        static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (!proxy) return;
    auto& bound = l.metadata.emplace_back(Listeners::Bound{this, id, name == "default", proxy, {}});
    pw_proxy_add_object_listener(proxy, &bound.hook, &l.metadata_events, &bound);
  }
}

// The id may belong to any kind of object, so every collection is tried. Only a removed sink
// affects watches; a removed source just leaves the list.
void Graph::on_global_remove(std::uint32_t id) {
  listeners_->drop(listeners_->nodes, id);
  listeners_->drop(listeners_->metadata, id);
  sources_.erase(id);
  if (sinks_.erase(id) > 0) lose_all_matching([id](const Watch& watch) { return watch.sink_id == id; });
}

void Graph::on_core_done(std::uint32_t id, int seq) {
  if (id != PW_ID_CORE) return;
  // Stored before the signal, so the woken `round_trip` finds its number.
  done_seq_ = seq;
  pw_thread_loop_signal(loop_, false);
}

void Graph::on_core_error(std::uint32_t id, int res) {
  // Errors on other objects (a refused link, a bad parameter) are the stream's to report; an
  // error on the core itself, above all the socket closing, ends everything on this connection.
  if (id != PW_ID_CORE || res != -EPIPE) return;
  // Set before the watches are told and the waiter is signalled, so both find `gone()` true. It is
  // atomic because `gone()` reads it without the lock.
  gone_.store(true);
  lose_all_matching([](const Watch&) { return true; });
  pw_thread_loop_signal(loop_, false);
}

// A null value removes a property; a null key in the default metadata clears both the default sink
// and the default source.
void Graph::on_metadata(bool defaults, const char* key, const char* value) {
  const std::string_view name = key ? key : "";
  if (defaults) {
    if (!key || name == "default.audio.sink") {
      default_sink_ = value ? default_node_name(value) : std::nullopt;
      if (default_sink_)  // no default for now: streams play on where they are
        lose_all_matching([&](const Watch& watch) {
          // Only streams that follow the default carry a name: one recorded with "a" is lost when
          // the default becomes "b", while one with an empty name plays on.
          return !watch.default_name.empty() && watch.default_name != *default_sink_;
        });
    }
    if (!key || name == "default.audio.source") default_source_ = value ? default_node_name(value) : std::nullopt;
    return;
  }
  const std::optional<std::uint32_t> number = value ? setting_number(value) : std::nullopt;
  // A removed or unreadable setting returns to its default, so `clock.rate` goes back to 48000.
  // The two forced fields go back to 0, which `running_rate` takes as not forced.
  const auto set = [&](std::uint32_t& field, std::uint32_t fallback) { field = number.value_or(fallback); };
  const ClockSettings defaults_of;
  if (name == "clock.rate") set(clock_.rate, defaults_of.rate);
  else if (name == "clock.quantum") set(clock_.quantum, defaults_of.quantum);
  else if (name == "clock.min-quantum") set(clock_.min_quantum, defaults_of.min_quantum);
  else if (name == "clock.max-quantum") set(clock_.max_quantum, defaults_of.max_quantum);
  else if (name == "clock.force-rate") set(clock_.force_rate, 0);
  else if (name == "clock.force-quantum") set(clock_.force_quantum, 0);
}

void Graph::on_node_info(std::uint32_t id, const spa_dict* props) {
  Sink* node = nullptr;
  if (auto sink = sinks_.find(id); sink != sinks_.end()) node = &sink->second;
  else if (auto source = sources_.find(id); source != sources_.end()) node = &source->second;
  // The info can concern a node that is no longer, or never was, in either map.
  if (!node) return;
  node->channels = sink_channels(lookup(props, "audio.channels"), lookup(props, "audio.position"));
  // An empty description does not replace the one from `on_global`, so there stays something to
  // show.
  if (auto description = lookup(props, PW_KEY_NODE_DESCRIPTION); description && !description->empty())
    node->description = std::string(*description);
}

}  // namespace native_engine::pipewire
