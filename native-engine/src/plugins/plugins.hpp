// plugins: the common layer of plug-in hosting. `NativePlugin` is the audio side of a loaded
// plug-in (owned by one instrument or insert, used on the rendering thread); `PluginControl` is
// its control side (shared; parameters, state). `load` turns a plug-in id into a running plug-in.
//
// Threads: see each operation. No plug-in format is hosted yet: `load` finds nothing to load.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace native_engine::plugins {

// The control side of a loaded plug-in, shared by reference count.
class PluginControl {
public:
  virtual ~PluginControl() = default;
  // A plain value (the parameter's own units); any thread, the audio thread included, never waits.
  virtual void set_param(std::uint32_t id, float value) = 0;
  // The saved state; none when the plug-in saves nothing. Waits for the main thread.
  virtual std::optional<std::vector<std::uint8_t>> state() = 0;
  // Restores bytes that `state` gave. Waits for the main thread.
  virtual std::expected<void, std::string> set_state(std::span<const std::uint8_t> bytes) = 0;
  // Prepares a parameter for automation when a player is built.
  virtual void prepare_automation(std::uint32_t) {}
};

// The audio side of a loaded plug-in, owned by one instrument or insert; rendering thread.
class NativePlugin {
public:
  virtual ~NativePlugin() = default;
  // One block processed or rendered in place; both runs have the same length.
  virtual void process(std::span<float> left, std::span<float> right) = 0;
  // Queued for the next block; velocity 0 is a note-off.
  virtual void note(std::uint8_t key, std::uint8_t velocity) = 0;
  virtual void all_notes_off() = 0;
  virtual std::shared_ptr<PluginControl> control() = 0;
};

// A running plug-in for the id at the sample rate, its state restored; or the error text. Waits
// for the desktop program's main thread.
std::expected<std::unique_ptr<NativePlugin>, std::string> load(std::string_view id, std::uint32_t sample_rate,
                                                               std::optional<std::span<const std::uint8_t>> state);

}  // namespace native_engine::plugins
