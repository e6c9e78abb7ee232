// clap plugin: the audio side of one loaded CLAP plug-in (`NativePlugin`). `ClapPlugin::load`
// finds the id's bundle, creates and initialises the plug-in, reads its audio ports, and activates
// it at the output's rate for blocks of 1 to 4096 frames; `process` delivers the queued parameter
// changes and notes and runs one block through buffers for every port the plug-in declared, the
// lane's block in its main input and back from its main output.
//
// Threads: `load` and destruction on the main thread (or the thread that frees a retired player,
// which calls `stop_processing` there); `process`, `note` and `all_notes_off` on the audio thread,
// where nothing locks, allocates or frees. Every buffer and list is made by `load`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "plugins/clap/audio_ports.hpp"
#include "plugins/clap/event_list.hpp"
#include "plugins/clap/instance.hpp"
#include "plugins/plugins.hpp"
#include "plugins/port_buffers.hpp"
#include "base/spsc_ring.hpp"

namespace native_engine::plugins::clap {

class ClapPlugin final : public NativePlugin {
public:
  static constexpr std::size_t max_frames = max_block_frames;

  // A running plug-in for "clap:{CLAP id}" at the sample rate, or the error text. Main thread;
  // may scan the CLAP folders once when the id is not known yet.
  static std::expected<std::unique_ptr<ClapPlugin>, std::string> load(std::string_view id, std::uint32_t sample_rate);

  ClapPlugin(const ClapPlugin&) = delete;
  ClapPlugin& operator=(const ClapPlugin&) = delete;
  // Calls `stop_processing` when processing started; off the audio thread.
  ~ClapPlugin() override;

  const PluginInfo& info() const override { return info_; }
  // Audio thread. A plug-in that will not start processing leaves the block untouched and keeps
  // what is queued for the next block.
  void process(std::span<float> left, std::span<float> right) override;
  // Audio thread; a note beyond the block's 512 is dropped.
  void note(std::uint8_t key, std::uint8_t velocity, std::uint32_t offset) override;
  using NativePlugin::note;
  void all_notes_off() override;
  std::shared_ptr<PluginControl> control() override { return control_; }

  // Notes the list could not take since load; the audio thread writes it, tests read it.
  std::uint64_t dropped_notes() const noexcept { return audio_.dropped_notes; }
  // Parameter changes taken from the ring but past a block's 512.
  std::uint64_t dropped_param_changes() const noexcept { return audio_.dropped_params; }

private:
  ClapPlugin(PluginInfo info, std::shared_ptr<Instance> control, RingConsumer<ParamChange> param_changes,
             const AudioPorts& ports, bool instrument);
  // This block's port records over the ports' own buffers (a plug-in may have written over the
  // last block's: constant masks, latency).
  static void point_rt(std::vector<abi::clap_audio_buffer>& records, PortBuffers& buffers) noexcept;

  const PluginInfo info_;
  const std::shared_ptr<Instance> control_;
  const abi::clap_plugin* const plugin_;
  const bool instrument_;

  struct Audio {
    Audio(const AudioPorts& ports) : inputs(ports.inputs), outputs(ports.outputs),
        input_records(inputs.ports()), output_records(outputs.ports()) {}
    PortBuffers inputs;
    PortBuffers outputs;
    std::vector<abi::clap_audio_buffer> input_records;
    std::vector<abi::clap_audio_buffer> output_records;
    EventList events;
    RingConsumer<ParamChange> param_changes;
    std::int64_t steady_time = 0;
    bool started = false;
    std::uint64_t dropped_notes = 0;
    std::uint64_t dropped_params = 0;
  };
  Audio audio_;
};

}  // namespace native_engine::plugins::clap
