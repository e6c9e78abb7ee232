// The audio host's input requests: open the capture device (closing another first) and install
// its rings where the render callback and the take writer read them; close it again.
#include <algorithm>

#include "audio/audio_host.hpp"
#include "input/input.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace native_engine::audio {

void close_input(Guarded<AudioState>& audio, input::InputHub& hub, std::unique_ptr<LayerStream>& slot) {
  if (!slot) return;
  slot.reset();  // capture stops before its rings go
  if (auto state = audio.lock()) (*state)->monitor.reset();
  if (auto ends = hub.ends.lock()) **ends = std::nullopt;
  if (auto info = hub.info.lock()) **info = std::nullopt;
  log::info("input", "closed");
}

void Host::open_input(const HostRequest::OpenInput& request) {
  auto& hub = *links_.input;
  if (input_) {
    if (!request.device) return;
    if (auto info = hub.info.lock(); info && **info && (**info)->name == *request.device) return;
  }
  std::uint32_t frames = 128;
  if (auto info = links_.info->lock()) frames = std::max<std::uint32_t>((*info)->frames, 32);

  // The new input opens beside the old one, which goes only once the new one runs: a request
  // that fails leaves the open input (and a recording from it) as it was.
  auto tapped = input::taps(hub.armed, hub.stats_peak, hub.shell_peak);
  auto opened = input::open(own_.capture ? *own_.capture : *layer_, request.device, frames, std::move(tapped.taps));
  if (!opened) {
    log::failure("input", opened.error());
    links_.host_errors.send(std::move(opened.error()));  // nobody receiving: the text is dropped
    return;
  }
  audio::close_input(*links_.audio, hub, input_);
  const auto& info = opened->info;
  log::info("input", text::fill("{} · {} Hz · {} channel(s) · {} ms", info.name, info.sample_rate, info.channels,
                                text::fixed(info.latency_ms, 1)));
  input_ = std::move(opened->stream);
  if (auto state = links_.audio->lock()) (*state)->monitor = std::move(tapped.monitor);
  if (auto ends = hub.ends.lock()) **ends = std::move(tapped.ends);
  if (auto devices = hub.devices.lock()) **devices = info.devices;
  if (auto stored = hub.info.lock()) **stored = std::move(opened->info);
}

void Host::close_input() { audio::close_input(*links_.audio, *links_.input, input_); }

}  // namespace native_engine::audio
