#include "plugins/clap/plugin.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/guarded.hpp"

#include "plugins/clap/host.hpp"
#include "plugins/clap/registry.hpp"
#include "base/text.hpp"

namespace native_engine::plugins::clap {

namespace {

constexpr std::string_view id_prefix = "clap:";

// Host records of plug-ins that could not be destroyed: such a plug-in may still use its record,
// so it is kept for the rest of the process.
void keep_for_good(std::unique_ptr<Host> host) {
  static Guarded<std::vector<std::unique_ptr<Host>>> stranded;
  if (auto held = stranded.lock()) (*held)->push_back(std::move(host));
  else host.release();
}

// Ends a plug-in that was created but did not come up; false when it has no `destroy`.
bool destroy_failed(const abi::clap_plugin* plugin, std::unique_ptr<Host>& host) {
  if (plugin->destroy == nullptr) {
    keep_for_good(std::move(host));
    return false;
  }
  plugin->destroy(plugin);
  return true;
}

}  // namespace

std::expected<std::unique_ptr<ClapPlugin>, std::string> ClapPlugin::load(std::string_view id,
                                                                         std::uint32_t sample_rate) {
  if (id.size() < id_prefix.size() || !id.starts_with(id_prefix))
    return std::unexpected(text::fill("Not a CLAP id: {}", id));
  const std::string clap_id(id.substr(id_prefix.size()));

  auto bundle = registered_bundle(clap_id);
  if (!bundle) {
    scan();
    bundle = registered_bundle(clap_id);
  }
  if (!bundle) return std::unexpected(text::fill("The plugin {} is not installed on this computer", clap_id));

  auto library = load_library(*bundle);
  if (!library) return std::unexpected(library.error());

  auto host = std::make_unique<Host>();
  if (clap_id.find('\0') != std::string::npos) return std::unexpected(std::string("A bad plugin id"));
  const auto* factory = (*library)->factory;
  if (factory->create_plugin == nullptr) return std::unexpected(std::string("The factory cannot create plugins"));
  const abi::clap_plugin* plugin = factory->create_plugin(factory, host->record(), clap_id.c_str());
  if (plugin == nullptr) return std::unexpected(text::fill("{} could not be created", clap_id));
  host->attach(plugin);

  // From here every failure ends the plug-in that the factory made.
  if (plugin->init == nullptr) {
    destroy_failed(plugin, host);
    return std::unexpected(std::string("No init"));
  }
  if (!plugin->init(plugin)) {
    if (!destroy_failed(plugin, host)) return std::unexpected(std::string("No destroy"));
    return std::unexpected(text::fill("{} would not start", clap_id));
  }
  const bool instrument = declares_instrument(plugin->desc);
  // Ports are read while the plug-in is not active yet, the only time they may change.
  auto ports = read_audio_ports(plugin, instrument, clap_id);
  if (!ports) {
    if (!destroy_failed(plugin, host)) return std::unexpected(std::string("No destroy"));
    return std::unexpected(ports.error());
  }
  if (plugin->activate == nullptr) {
    destroy_failed(plugin, host);
    return std::unexpected(std::string("No activate"));
  }
  if (!plugin->activate(plugin, static_cast<double>(sample_rate), 1, max_frames)) {
    if (!destroy_failed(plugin, host)) return std::unexpected(std::string("No destroy"));
    return std::unexpected(text::fill("{} would not run at {} Hz", clap_id, sample_rate));
  }

  PluginInfo info{std::string(id), text(plugin->desc ? plugin->desc->name : nullptr),
                  text(plugin->desc ? plugin->desc->vendor : nullptr), instrument ? "instrument" : "effect", "clap"};
  auto [producer, consumer] = make_param_changes();
  auto control = make_instance(std::move(host), std::move(*library), plugin, std::move(producer));
  return std::unique_ptr<ClapPlugin>(
      new ClapPlugin(std::move(info), std::move(control), std::move(consumer), *ports, instrument));
}

ClapPlugin::ClapPlugin(PluginInfo info, std::shared_ptr<Instance> control, RingConsumer<ParamChange> param_changes,
                       const AudioPorts& ports, bool instrument)
    : info_(std::move(info)),
      control_(std::move(control)),
      plugin_(control_->plugin()),
      instrument_(instrument),
      audio_(ports) {
  audio_.param_changes = std::move(param_changes);
}

void ClapPlugin::point_rt(std::vector<abi::clap_audio_buffer>& records, PortBuffers& buffers) noexcept {
  for (std::size_t port = 0; port < records.size(); ++port)
    records[port] = abi::clap_audio_buffer{buffers.channel_list(port), nullptr, buffers.channels(port), 0, 0};
}

ClapPlugin::~ClapPlugin() {
  if (!audio_.started) return;
  AudioScope scope;
  if (plugin_->stop_processing != nullptr) plugin_->stop_processing(plugin_);
}

void ClapPlugin::process(std::span<float> left, std::span<float> right) {
  const std::size_t frames = std::min({left.size(), right.size(), max_frames});
  // The plug-in was activated for blocks of at least one frame.
  if (frames == 0) return;
  {
    AudioScope scope;
    if (!audio_.started) {
      audio_.started = plugin_->start_processing != nullptr && plugin_->start_processing(plugin_);
      if (!audio_.started) return;
    }
    while (auto change = audio_.param_changes.try_pop())
      if (!audio_.events.try_push_param(change->id, change->value)) ++audio_.dropped_params;

    // An instrument's input ports, and every input but an effect's main one, are silent.
    if (instrument_)
      audio_.inputs.silence_rt(frames);
    else
      audio_.inputs.feed_rt(left.first(frames), right.first(frames));
    point_rt(audio_.input_records, audio_.inputs);
    point_rt(audio_.output_records, audio_.outputs);
    const abi::clap_process block{audio_.steady_time,
                                  static_cast<std::uint32_t>(frames),
                                  nullptr,
                                  audio_.input_records.empty() ? nullptr : audio_.input_records.data(),
                                  audio_.output_records.empty() ? nullptr : audio_.output_records.data(),
                                  static_cast<std::uint32_t>(audio_.input_records.size()),
                                  static_cast<std::uint32_t>(audio_.output_records.size()),
                                  audio_.events.input(),
                                  EventList::discarding_output()};
    if (plugin_->process != nullptr) plugin_->process(plugin_, &block);
  }
  audio_.events.clear();
  audio_.steady_time += static_cast<std::int64_t>(frames);
  // Outputs are never cleared: what the plug-in leaves unwritten keeps the last block's samples.
  // Only the main output reaches the lane; a plug-in without one leaves the block as it was.
  (void)audio_.outputs.take_main_rt(left.first(frames), right.first(frames));
}

void ClapPlugin::note(std::uint8_t key, std::uint8_t velocity, std::uint32_t offset) {
  if (!audio_.events.try_push_note(key, velocity, offset)) ++audio_.dropped_notes;
}

void ClapPlugin::all_notes_off() {
  for (int key = 0; key < 128; ++key)
    if (!audio_.events.try_push_note(static_cast<std::uint8_t>(key), 0, 0)) ++audio_.dropped_notes;
}

}  // namespace native_engine::plugins::clap
