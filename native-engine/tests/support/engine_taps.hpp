// Test support: taps on the two ways out of `Shared` toward the audio side, so that a test sees
// exactly what the control hub queued, whatever the audio host and the devices of the machine do.
//
// `HeldAudio` holds the audio state's lock: the render callback only try-locks it, so while it is
// held no output consumes the command ring (it plays silence), and the test takes the commands out
// the way the callback would. Take it only after the engine settled: the audio host needs the lock
// to open its first output.
//
// `HostTap` puts a channel of its own in place of the sender to the audio host, so each request
// arrives here, in order, instead of at the host thread; `hang_up` drops its receiving end, as if
// the audio host thread had ended.
#pragma once

#include <optional>
#include <vector>

#include "base/channel.hpp"
#include "server/server.hpp"

namespace test_support {

// Every command queued since the last call, taken under the audio state's lock for that moment
// only. While fewer than half the ring's commands wait, nothing else takes them when no output runs.
inline std::vector<native_engine::synth::Command> take_commands(native_engine::server::Shared& shared) {
  std::vector<native_engine::synth::Command> taken;
  auto audio = shared.audio.state->lock();
  while (auto command = (*audio)->commands.try_pop()) taken.push_back(*command);
  return taken;
}

class HeldAudio {
public:
  explicit HeldAudio(native_engine::server::Shared& shared) : state_(shared.audio.state->lock()) {}

  bool held() const { return state_.has_value(); }
  native_engine::audio::AudioState& state() { return **state_; }

  // Every command queued since the last call, oldest first.
  std::vector<native_engine::synth::Command> take() {
    std::vector<native_engine::synth::Command> taken;
    while (auto command = (*state_)->commands.try_pop()) taken.push_back(*command);
    return taken;
  }

private:
  std::optional<native_engine::Guarded<native_engine::audio::AudioState>::Access> state_;
};

class HostTap {
public:
  explicit HostTap(native_engine::server::Shared& shared) {
    auto [sender, receiver] = native_engine::make_channel<native_engine::audio::HostRequest>();
    receiver_.emplace(std::move(receiver));
    **shared.audio.host.lock() = std::move(sender);
  }

  // Every request sent since the last call, in the order sent.
  std::vector<native_engine::audio::HostRequest> take() {
    std::vector<native_engine::audio::HostRequest> taken;
    if (!receiver_) return taken;
    while (auto request = receiver_->try_receive()) taken.push_back(std::move(*request));
    return taken;
  }

  void hang_up() { receiver_.reset(); }

private:
  std::optional<native_engine::Receiver<native_engine::audio::HostRequest>> receiver_;
};

}  // namespace test_support
