// plugins: the common layer of plug-in hosting. `NativePlugin` is the audio side of a loaded
// plug-in (owned by one instrument or insert, used on the audio thread); `PluginControl` is its
// control side (shared; parameters, state, editor). `PluginInfo` describes an installed plug-in
// class and `ParamInfo` one parameter (their JSON forms are in wire/plugin_records.hpp, which real-time
// code does not include). Listing and loading plug-ins of either format: formats/formats.hpp.
//
// Threads: see each operation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/main_thread.hpp"

namespace native_engine::plugins {

struct PluginInfo {
  std::string id;      // "vst3:{class id}" or "clap:{plug-in id}"
  std::string name;
  std::string vendor;
  std::string kind;    // "instrument" or "effect"
  std::string format;  // "vst3" or "clap"
  bool operator==(const PluginInfo&) const = default;
};

struct ParamInfo {
  std::uint32_t id = 0;
  std::string name;
  float min = 0;
  float max = 0;
  float default_value = 0;  // "default" on the wire
  float value = 0;
  std::string unit;
};

// The control side of a loaded plug-in, shared by reference count.
class PluginControl {
public:
  struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  virtual ~PluginControl() = default;
  // The parameters with their current values; empty when the main thread runs no more jobs.
  virtual std::vector<ParamInfo> params() = 0;
  // A plain value for the next block; a value that is not finite is dropped. Any thread, never
  // waits on the audio thread.
  virtual void set_param(std::uint32_t id, float value) = 0;
  // The same from a rendering thread, marked or not: allocates, locks and waits for nothing, and
  // drops a change it cannot queue at once. The default calls `set_param`, for a control whose
  // `set_param` never waits; each plug-in format's control has its own.
  virtual void set_param_rt(std::uint32_t id, float value) noexcept {
    try {
      set_param(id, value);
    } catch (...) {
    }
  }
  // The saved state; none when the plug-in saves nothing.
  virtual std::optional<std::vector<std::uint8_t>> state() = 0;
  // Restores bytes that `state` gave; "The app is quitting" when the main thread runs no more jobs.
  virtual std::expected<void, std::string> set_state(std::span<const std::uint8_t> bytes) = 0;
  virtual std::optional<void*> native_handle() { return std::nullopt; }
  // Opens the editor inside a native window; none when there is no editor.
  virtual std::optional<Size> embed_view(void* window) = 0;
  virtual void release_view() = 0;
  // Prepares a parameter for automation on the audio thread.
  virtual void prepare_automation(std::uint32_t) {}
};

// The audio side of a loaded plug-in, owned by one instrument or insert; audio thread.
class NativePlugin {
public:
  virtual ~NativePlugin() = default;
  virtual const PluginInfo& info() const = 0;
  // One block processed in place; at most the first 4096 frames.
  virtual void process(std::span<float> left, std::span<float> right) = 0;
  // Queued for the next block, to sound at frame `offset` of it (below the block's length); the
  // block's notes go to the plug-in in time order, a note given an offset before an earlier one's
  // taking that one's. Velocity 0 is a note-off.
  virtual void note(std::uint8_t key, std::uint8_t velocity, std::uint32_t offset) = 0;
  // The same at the block's first frame.
  void note(std::uint8_t key, std::uint8_t velocity) { note(key, velocity, 0); }
  virtual void all_notes_off() = 0;
  virtual std::shared_ptr<PluginControl> control() = 0;
};

}  // namespace native_engine::plugins
