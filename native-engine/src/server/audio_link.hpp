// audio_link: the control side's way to the audio thread and the audio host. Commands go into the
// command ring that the render callback drains; output requests go to the audio host's thread,
// which answers through `EngineInfo`, the hello generation and its failure texts.
//
// Threads: any but the audio thread. The ring's and the host's locks are leaves.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio.hpp"
#include "audio/meter.hpp"
#include "base/channel.hpp"
#include "base/guarded.hpp"
#include "base/spsc_ring.hpp"
#include "synth/command.hpp"

namespace native_engine::server {

class AudioLink {
public:
  AudioLink(std::shared_ptr<Guarded<audio::AudioState>> state, RingProducer<synth::Command> commands,
            Sender<audio::HostRequest> host, std::shared_ptr<Guarded<audio::EngineInfo>> info,
            std::shared_ptr<audio::SoundSource> sound, std::shared_ptr<audio::HeardClock> clock,
            std::shared_ptr<meter::OutputMeter> meter);

  // Queues a command for the audio thread: "The engine is not running" when the ring's lock is
  // marked broken, "The engine is busy; try again" when the ring is full (the command is lost).
  std::expected<void, std::string> command(synth::Command command);
  // Sends a request; "The engine is not running" when its lock is broken or the host is gone.
  std::expected<void, std::string> host_request(audio::HostRequest request);
  // Reopens the output, taking from the open one what is not given (at least 32 frames). The host
  // leaves an output that already is what was asked as it is, unless `reopen` says always.
  std::expected<void, std::string> restart(std::optional<std::string> device, std::optional<std::uint32_t> frames,
                                           audio::Reopen reopen = audio::Reopen::when_changed);
  // The desktop shell's device choice: none is the system default.
  std::expected<void, std::string> choose_output(std::optional<std::string> device);
  // The tray's "Restart audio".
  std::expected<void, std::string> reopen_output();

  // The audio thread try-locks the state and skips a block it cannot get.
  std::shared_ptr<Guarded<audio::AudioState>> state;
  Guarded<RingProducer<synth::Command>> commands;
  Guarded<Sender<audio::HostRequest>> host;
  std::shared_ptr<Guarded<audio::EngineInfo>> info;  // the open output, written by the host
  std::shared_ptr<audio::SoundSource> sound;          // the bank and rate players are built for
  std::shared_ptr<audio::HeardClock> clock;
  std::shared_ptr<meter::OutputMeter> meter;
};

}  // namespace native_engine::server
