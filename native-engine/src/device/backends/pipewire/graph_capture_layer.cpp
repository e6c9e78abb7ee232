// The capture layer on PipeWire: while a server answers, the inputs are the graph's capture
// sources (named by their descriptions), then every sink's monitor ("Monitor of" the sink), which
// a page may choose by name but which is never the default. The default input is the source the
// "default" metadata names when that is a real source, else the first source, else none: with
// only sinks in the graph WirePlumber names a sink there, and a take of another program's (or the
// engine's own) output is never what a musician meant to record. Each listing connects again, so
// a server started later is found; without one, everything goes to the classic layer.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "device/backends/capture_layer.hpp"
#include "device/backends/pipewire/graph.hpp"
#include "device/backends/pipewire/graph_capture.hpp"

namespace native_engine::pipewire {
namespace {

class GraphCaptureLayer final : public audio::DeviceLayer {
 public:
  explicit GraphCaptureLayer(std::shared_ptr<audio::DeviceLayer> classic) : classic_(std::move(classic)) {}

  std::expected<std::vector<audio::LayerDevice>, std::string> devices() override {
    graph_.reset();
    targets_.clear();
    auto graph = Graph::connect();
    if (!graph) return classic_->devices();
    graph_ = std::move(*graph);
    for (auto& source : graph_->sources()) targets_.push_back({std::move(source), false});
    for (auto& sink : graph_->sinks()) targets_.push_back({std::move(sink), true});
    std::vector<audio::LayerDevice> listed;
    for (unsigned i = 0; i < targets_.size(); ++i)
      listed.push_back({.name = name_of(targets_[i]), .id = i, .supports_output = false, .supports_input = true});
    return listed;
  }

  std::optional<audio::LayerDevice> default_input() override {
    if (!graph_ && !devices()) return std::nullopt;
    if (!graph_) return classic_->default_input();
    const auto named = graph_->default_source_name();
    std::optional<unsigned> first;
    for (unsigned i = 0; i < targets_.size(); ++i) {
      if (targets_[i].monitor) continue;
      if (!first) first = i;
      if (named && targets_[i].node.name == *named) return device_at(i);
    }
    if (first) return device_at(*first);
    return std::nullopt;
  }

  std::expected<audio::DeviceConfig, std::string> input_config(const audio::LayerDevice& device) override {
    if (!graph_) return classic_->input_config(device);
    const auto* target = target_of(device);
    if (!target) return std::unexpected(std::string("the PipeWire node is not in the graph"));
    const auto clock = graph_->clock();
    const std::uint32_t minimum = std::max<std::uint32_t>(clock.min_quantum, 1);
    return audio::DeviceConfig{.channels = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(target->node.channels, 1, 64)),
                               .sample_rate = clock.running_rate(),
                               .buffer_range = std::pair{minimum, std::max(minimum, clock.max_quantum)}};
  }

  std::expected<std::unique_ptr<audio::LayerStream>, std::string> build_input(
      const audio::LayerDevice& device, const audio::DeviceConfig& config, std::uint32_t frames,
      audio::CaptureCallback on_buffer, audio::StreamErrorCallback on_error) override {
    if (!graph_) return classic_->build_input(device, config, frames, std::move(on_buffer), std::move(on_error));
    const auto* target = target_of(device);
    if (!target) return std::unexpected(std::string("the PipeWire node is not in the graph"));
    return make_graph_capture(graph_, *target, config.channels, config.sample_rate, frames, std::move(on_buffer),
                              std::move(on_error));
  }

  // Output is not this layer's: it goes to the classic one unchanged.
  std::optional<audio::LayerDevice> default_output() override { return classic_->default_output(); }
  std::expected<audio::DeviceConfig, std::string> output_config(const audio::LayerDevice& device) override {
    return classic_->output_config(device);
  }
  std::expected<std::unique_ptr<audio::LayerStream>, std::string> build_output(const audio::LayerDevice& device,
                                                                              const audio::DeviceConfig& config,
                                                                              std::uint32_t frames,
                                                                              audio::RenderCallback render) override {
    return classic_->build_output(device, config, frames, std::move(render));
  }

 private:
  static std::string name_of(const CaptureTarget& target) {
    return target.monitor ? "Monitor of " + target.node.description : target.node.description;
  }
  audio::LayerDevice device_at(unsigned i) const {
    return {.name = name_of(targets_[i]), .id = i, .supports_output = false, .supports_input = true};
  }
  // The target a device of the last listing stands for; none for any other device.
  const CaptureTarget* target_of(const audio::LayerDevice& device) const {
    if (device.id >= targets_.size() || name_of(targets_[device.id]) != device.name) return nullptr;
    return &targets_[device.id];
  }

  std::shared_ptr<audio::DeviceLayer> classic_;
  std::shared_ptr<Graph> graph_;  // the last listing's connection; none: the classic layer listed
  std::vector<CaptureTarget> targets_;
};

}  // namespace
}  // namespace native_engine::pipewire

namespace native_engine::wasapi_low {

std::shared_ptr<audio::DeviceLayer> platform_capture_layer(std::shared_ptr<audio::DeviceLayer> classic) {
  return std::make_shared<pipewire::GraphCaptureLayer>(std::move(classic));
}

}  // namespace native_engine::wasapi_low
