// audio_calls: a loaded plug-in as the rendering thread holds it. Every call the audio thread makes
// into a plug-in goes through one noexcept trampoline here, so a plug-in that throws cannot end the
// engine: the plug-in is then switched off for good (its later calls do nothing and its block is
// silence) and its name is left for the control side, which reports it (`take_audio_failure`).
// The plug-in's control is held by a plain pointer, so the audio thread never touches a reference
// count and never frees a plug-in.
//
// Threads: built on the control side, then used by the one thread that renders its lane or strip.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "plugins/plugins.hpp"

namespace native_engine::plugins {

class AudioPlugin {
public:
  // Control side. Not explicit, so that a loaded plug-in can stand where an `AudioPlugin` goes.
  AudioPlugin(std::unique_ptr<NativePlugin> plugin);  // NOLINT(google-explicit-constructor)
  template <std::derived_from<NativePlugin> Kind>
  AudioPlugin(std::unique_ptr<Kind> plugin)  // NOLINT(google-explicit-constructor)
      : AudioPlugin(std::unique_ptr<NativePlugin>(std::move(plugin))) {}

  // Processes one block in place; false, with the block left as the plug-in left it, when the
  // plug-in has failed (now or before): the caller then outputs silence. Rendering thread.
  bool process_rt(std::span<float> left, std::span<float> right) noexcept;
  // A note for the next block at frame `offset` of it (velocity 0 is a note-off). Rendering
  // thread.
  void note_rt(std::uint8_t key, std::uint8_t velocity, std::uint32_t offset = 0) noexcept;
  void all_notes_off_rt() noexcept;
  // An automated parameter value for the next block. Rendering thread.
  void set_param_rt(std::uint32_t id, float value) noexcept;

  bool failed() const noexcept { return failed_; }
  bool loaded() const noexcept { return plugin_ != nullptr; }
  // The plug-in's control, shared with the pages. Control side.
  std::shared_ptr<PluginControl> control() const { return plugin_ ? plugin_->control() : nullptr; }
  // The plug-in itself, for the control side (its controls, its info).
  NativePlugin& plugin() noexcept { return *plugin_; }
  const NativePlugin& plugin() const noexcept { return *plugin_; }

private:
  void fail_rt() noexcept;

  std::unique_ptr<NativePlugin> plugin_;
  PluginControl* control_ = nullptr;  // owned by the plug-in, which hands out this same control
  // The plug-in's name, copied on the control side, so that reporting a failure calls nothing of
  // the plug-in that failed.
  std::array<char, 128> name_{};
  bool failed_ = false;
};

// The name of a plug-in that failed on a rendering thread since the last call, if any. Control
// side (the status tick logs it).
std::optional<std::string> take_audio_failure();

}  // namespace native_engine::plugins
