// The endpoint API over PipeWire: the enumerator connects to the server and lists its audio
// sinks (each a render endpoint, named by its description), the default sink is the default
// endpoint, and an endpoint activates as a client over a playback stream (graph_output). Without
// a server, the enumerator fails and the audio host goes on to the classic output; each open asks
// again, so a server started later is found.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/backends/endpoint.hpp"
#include "device/backends/pipewire/graph.hpp"
#include "device/backends/pipewire/graph_output.hpp"
#include "device/backends/pipewire/wake_event.hpp"

namespace native_engine::pipewire {
namespace {

namespace wl = wasapi_low;

class SinkEndpoint final : public wl::Endpoint {
 public:
  SinkEndpoint(std::shared_ptr<Graph> graph, Sink sink, bool is_default)
      : graph_(std::move(graph)), sink_(std::move(sink)), is_default_(is_default) {}
  std::optional<std::string> friendly_name() override { return sink_.description; }
  wl::Result<std::unique_ptr<wl::AudioClient>> activate(wl::ClientInterface as) override {
    // Only the shared stream exists on a graph; the exclusive back end then says so and the
    // host goes on with the shared one.
    if (as != wl::ClientInterface::audio_client3) return std::unexpected(wl::status::no_interface);
    return make_graph_output(graph_, sink_, is_default_);
  }

 private:
  std::shared_ptr<Graph> graph_;
  Sink sink_;
  bool is_default_;
};

class SinkCollection final : public wl::EndpointCollection {
 public:
  SinkCollection(std::shared_ptr<Graph> graph, std::vector<Sink> sinks)
      : graph_(std::move(graph)), sinks_(std::move(sinks)) {}
  wl::Result<std::uint32_t> count() override { return static_cast<std::uint32_t>(sinks_.size()); }
  wl::Result<std::unique_ptr<wl::Endpoint>> item(std::uint32_t index) override {
    if (index >= sinks_.size()) return std::unexpected(wl::status::fail);
    return std::make_unique<SinkEndpoint>(graph_, sinks_[index], false);
  }

 private:
  std::shared_ptr<Graph> graph_;
  std::vector<Sink> sinks_;
};

class GraphEnumerator final : public wl::Enumerator {
 public:
  explicit GraphEnumerator(std::shared_ptr<Graph> graph) : graph_(std::move(graph)) {}
  wl::Result<std::unique_ptr<wl::EndpointCollection>> active_render_endpoints() override {
    return std::make_unique<SinkCollection>(graph_, graph_->sinks());
  }
  // The sink the "default" metadata names; the first sink while no session manager has named one.
  wl::Result<std::unique_ptr<wl::Endpoint>> default_render_endpoint() override {
    const auto sinks = graph_->sinks();
    if (sinks.empty()) return std::unexpected(codes::no_sink);
    const auto name = graph_->default_sink_name();
    for (const auto& sink : sinks)
      if (name && sink.name == *name) return std::make_unique<SinkEndpoint>(graph_, sink, true);
    return std::make_unique<SinkEndpoint>(graph_, sinks.front(), true);
  }

 private:
  std::shared_ptr<Graph> graph_;
};

class GraphSystem final : public wl::AudioSystem {
 public:
  void initialize_thread() override {}
  wl::Result<std::unique_ptr<wl::Enumerator>> create_enumerator() override {
    auto graph = Graph::connect();
    if (!graph) return std::unexpected(graph.error());
    return std::make_unique<GraphEnumerator>(std::move(*graph));
  }
  wl::Result<std::shared_ptr<wl::Event>> create_event() override {
    auto event = WakeEvent::make();
    if (!event) return std::unexpected(wl::status::fail);
    return std::shared_ptr<wl::Event>(std::move(*event));
  }
  std::optional<std::string> message_for(wl::Status code) override { return pipewire::message_for(code); }
  std::string_view driver_name() const noexcept override { return "PipeWire"; }
};

}  // namespace
}  // namespace native_engine::pipewire

namespace native_engine::wasapi_low {

std::shared_ptr<AudioSystem> platform_audio_system() {
  return std::make_shared<pipewire::GraphSystem>();
}

}  // namespace native_engine::wasapi_low
