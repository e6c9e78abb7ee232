// vst3 plug-in: `Vst3Plugin` is the audio side of one loaded VST 3 class (`NativePlugin`), made by
// `load` with its `Instance`. It owns the block lists (input and output), the reading end of the parameter ring and a
// 4096-frame buffer for every channel of every audio bus the plug-in settled on, all made at load,
// so processing neither allocates nor frees. The lane's block goes to the main input and comes
// back from the main output (`PortBuffers`); every other bus is passed with silence.
//
// Threads: `load` on the main thread (it loads modules and calls the plug-in); `process`, `note`
// and `all_notes_off` on the audio thread that owns the object, without locks. Dropping it sends
// setProcessing(false) once processing began; the instance's teardown follows when its last
// holder lets go.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/plugins.hpp"
#include "plugins/port_buffers.hpp"
#include "plugins/vst3/buses.hpp"
#include "plugins/vst3/instance.hpp"
#include "plugins/vst3/process_lists.hpp"

namespace native_engine::plugins::vst3 {

inline constexpr std::size_t kMaxBlock = max_block_frames;

class Vst3Plugin final : public NativePlugin {
public:
  // Creates, sets up and activates the class of the id at the sample rate. Errors: "The plugin {}
  // is not installed on this computer", the module's text, "{} could not be created", "No
  // component", "{} would not start", "The plugin makes no sound", "{} would not run at {} Hz",
  // "{} would not switch on", and the text of a plug-in with more buses or channels than the host gives.
  static std::expected<std::unique_ptr<Vst3Plugin>, std::string> load(std::string_view id, std::uint32_t sample_rate);

  ~Vst3Plugin() override;

  const PluginInfo& info() const override { return info_; }
  void process(std::span<float> left, std::span<float> right) override;
  void note(std::uint8_t key, std::uint8_t velocity, std::uint32_t offset) override;
  using NativePlugin::note;
  void all_notes_off() override;
  std::shared_ptr<PluginControl> control() override { return instance_; }

  struct Made;
  explicit Vst3Plugin(Made made);

private:
  void queue_rt(const abi::Event& event) noexcept { (void)events_->try_add_rt(event); }
  // The bus records for this block, pointing at the buses' own buffers (a plug-in may have
  // written over the last block's records).
  static void point_rt(std::vector<abi::AudioBusBuffers>& records, PortBuffers& buffers) noexcept;

  std::shared_ptr<Instance> instance_;
  PluginInfo info_;
  Ref<EventList> events_;
  Ref<ParameterChanges> changes_;
  // What the plug-in reports each block; emptied before the next, read by nobody.
  Ref<EventList> out_events_;
  Ref<ParameterChanges> out_changes_;
  RingConsumer<ParamChange> param_changes_;
  PortBuffers inputs_;
  PortBuffers outputs_;
  std::vector<abi::AudioBusBuffers> input_records_;
  std::vector<abi::AudioBusBuffers> output_records_;
  bool instrument_ = false;
  bool started_ = false;
};

}  // namespace native_engine::plugins::vst3
