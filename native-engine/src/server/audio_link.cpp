/*
 * Turns what the control side wants into a synth command on the ring or a request to the audio
 * host. Success means the message was handed over, not that it was carried out. `restart` and
 * `choose_output` fill gaps from the open output's info, then go through `host_request`.
 */
#include "server/audio_link.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace native_engine::server {
namespace {

const std::string not_running = "The engine is not running";

}  // namespace

// The ring's producer and the host's sender arrive bare and get their locks here; the ring's lock
// lets several control threads take turns as its one producer.
AudioLink::AudioLink(std::shared_ptr<Guarded<audio::AudioState>> audio_state, RingProducer<synth::Command> ring,
                     Sender<audio::HostRequest> host_sender, std::shared_ptr<Guarded<audio::EngineInfo>> output,
                     std::shared_ptr<audio::SoundSource> source, std::shared_ptr<audio::HeardClock> heard,
                     std::shared_ptr<meter::OutputMeter> output_meter)
    : state(std::move(audio_state)), commands(std::move(ring)), host(std::move(host_sender)), info(std::move(output)),
      sound(std::move(source)), clock(std::move(heard)), meter(std::move(output_meter)) {}

std::expected<void, std::string> AudioLink::command(synth::Command command) {
  auto ring = commands.lock();
  if (!ring) return std::unexpected(not_running);
  if (!(*ring)->try_push(std::move(command))) return std::unexpected(std::string("The engine is busy; try again"));
  return {};
}

std::expected<void, std::string> AudioLink::host_request(audio::HostRequest request) {
  auto sender = host.lock();
  if (!sender) return std::unexpected(not_running);
  if (!(*sender)->send(std::move(request))) return std::unexpected(not_running);
  return {};
}

std::expected<void, std::string> AudioLink::restart(std::optional<std::string> device,
                                                    std::optional<std::uint32_t> frames, audio::Reopen reopen) {
  std::string current_device;
  std::uint32_t current_frames = 0;
  // Copied out so that this lock is gone before `host_request` takes the host's.
  if (auto output = info->lock()) {
    current_device = (*output)->device;
    current_frames = (*output)->frames;
  }
  if (!device && !current_device.empty()) device = current_device;
  // A given size passes unchanged, even 16; without one, an open output at 16 gives 32 and one at
  // 256 stays 256.
  const std::uint32_t chosen = frames ? *frames : std::max<std::uint32_t>(current_frames, 32);
  return host_request({audio::HostRequest::OpenOutput{std::move(device), chosen, reopen}});
}

// Not routed through `restart`, which would replace none with the current device's name.
std::expected<void, std::string> AudioLink::choose_output(std::optional<std::string> device) {
  std::uint32_t frames = 128;
  if (auto output = info->lock()) frames = std::max<std::uint32_t>((*output)->frames, 32);
  return host_request({audio::HostRequest::OpenOutput{std::move(device), frames}});
}

std::expected<void, std::string> AudioLink::reopen_output() {
  log::info("audio", "asked to restart — opening the output again");
  return restart(std::nullopt, std::nullopt, audio::Reopen::always);
}

}  // namespace native_engine::server
