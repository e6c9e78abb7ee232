#include "plugins/audio_calls.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "base/guarded.hpp"

namespace native_engine::plugins {
namespace {

// The newest failure's name, written by a rendering thread with a try-lock (a failure that meets
// the lock busy keeps only its count) and read by the control side.
struct Failure {
  std::array<char, 128> name{};
  bool fresh = false;
};

Guarded<Failure>& last_failure() {
  static auto* const failure = new Guarded<Failure>;  // lives for the program
  return *failure;
}

}  // namespace

AudioPlugin::AudioPlugin(std::unique_ptr<NativePlugin> plugin) : plugin_(std::move(plugin)) {
  if (plugin_) {
    try {
      control_ = plugin_->control().get();
      const std::string& name = plugin_->info().name;
      std::memcpy(name_.data(), name.data(), std::min(name.size(), name_.size() - 1));
    } catch (...) {
      control_ = nullptr;
    }
  }
  failed_ = !plugin_;
}

void AudioPlugin::fail_rt() noexcept {
  failed_ = true;
  auto failure = last_failure().try_lock();
  if (!failure) return;
  (*failure)->name = name_;  // both end in a 0 byte
  (*failure)->fresh = true;
}

bool AudioPlugin::process_rt(std::span<float> left, std::span<float> right) noexcept {
  if (failed_) return false;
  try {
    plugin_->process(left, right);
    return true;
  } catch (...) {
    fail_rt();
    return false;
  }
}

void AudioPlugin::note_rt(std::uint8_t key, std::uint8_t velocity, std::uint32_t offset) noexcept {
  if (failed_) return;
  try {
    plugin_->note(key, velocity, offset);
  } catch (...) {
    fail_rt();
  }
}

void AudioPlugin::all_notes_off_rt() noexcept {
  if (failed_) return;
  try {
    plugin_->all_notes_off();
  } catch (...) {
    fail_rt();
  }
}

void AudioPlugin::set_param_rt(std::uint32_t id, float value) noexcept {
  if (failed_ || control_ == nullptr) return;
  control_->set_param_rt(id, value);
}

std::optional<std::string> take_audio_failure() {
  auto failure = last_failure().lock();
  if (!failure || !(*failure)->fresh) return std::nullopt;
  (*failure)->fresh = false;
  return std::string((*failure)->name.data());
}

}  // namespace native_engine::plugins
