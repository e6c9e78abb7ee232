// The shared-mode body of the output thread: a stream in the system's mix format whose period is
// the engine period nearest the requested frames, refilled on each of the device's events with as
// many frames as the device has room for, at most one period.
#include <algorithm>
#include <cstring>
#include <vector>

#include "device/backends/low_latency.hpp"
#include "device/backends/output_steps.hpp"
#include "device/backends/pro_audio.hpp"

namespace native_engine::wasapi_low {
namespace {

constexpr std::string_view back_end = "Low-latency output";

bool is_float32(const WaveFormat& format) {
  const bool float_tag =
      format.format_tag == wave_format_ieee_float ||
      (format.format_tag == wave_format_extensible && format.sub_format == SubFormat::ieee_float);
  return float_tag && format.bits_per_sample == 32;
}

// The render loop: one period at most per event, straight into the device's buffer. Returns when
// the stop flag is set or the device is gone (`OUTPUT_LOST`). Allocates nothing.
void render_rt(OutputJob& job, AudioClient& client, RenderClient& render, Event& event,
               std::vector<float>& scratch, std::uint32_t buffer_frames, std::uint32_t period,
               std::uint32_t channels, std::uint32_t rate, std::chrono::nanoseconds latency) noexcept {
  while (!job.stop->load()) {
    if (!event.wait(event_wait)) continue;
    auto queued = client.current_padding();
    if (!queued) {
      audio::OUTPUT_LOST.store(true);
      return;
    }
    const std::uint32_t room = buffer_frames > *queued ? buffer_frames - *queued : 0;
    const std::uint32_t frames = std::min(room, period);
    if (frames == 0) continue;
    auto device = render.get_buffer(frames);
    if (!device) continue;
    const std::span<float> out(scratch.data(), std::size_t{frames} * channels);
    // A device whose latency moves (a graph's quantum) reports it as it plays.
    const auto now = client.current_stream_latency();
    job.links.render(out, now ? output_latency(period, rate, *now) : latency, channels, rate);
    std::memcpy(device->data(), out.data(), std::min(device->size(), out.size_bytes()));
    (void)render.release_buffer(frames, 0);
  }
}

}  // namespace

void run(OutputJob& job) {
  auto endpoint = open_endpoint(job, back_end);
  if (!endpoint) return;
  auto client = endpoint->activate(ClientInterface::audio_client3);
  if (step_failed(job, back_end, "this Windows has no IAudioClient3", client)) return;

  auto mix = (*client)->mix_format();
  if (!mix) return fail_step(job, back_end, "no mix format", mix.error());
  if (!is_float32(*mix))
    return send_startup(job, std::string("Low-latency output: the device's mix format is not 32-bit float"));

  auto periods = (*client)->shared_mode_engine_period(*mix);
  if (!periods) return fail_step(job, back_end, "no engine period", periods.error());
  const std::uint32_t period =
      wants_default_period() ? periods->default_period : shared_period(*periods, job.frames);

  if (auto refused = (*client)->initialize_shared_stream(stream_flag_event_callback, period, *mix);
      failed(refused))
    return fail_step(job, back_end, text::fill("the driver refused a period of {} frames", period), refused);
  const std::uint32_t channels = mix->channels;
  const std::uint32_t rate = mix->samples_per_second;

  auto event = job.system->create_event();
  if (step_failed(job, back_end, "no event", event)) return;
  if (auto code = (*client)->query_audio_client(); failed(code))
    return fail_step(job, back_end, "no client", code);
  if (auto code = (*client)->set_event_handle(*event); failed(code))
    return fail_step(job, back_end, "no event handle", code);
  // Without a size the device holds two periods, as the system's engine does by default.
  const std::uint32_t buffer_frames = (*client)->buffer_size().value_or(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(2ull * period, UINT32_MAX)));
  auto render = (*client)->render_client();
  if (step_failed(job, back_end, "no render client", render)) return;

  const auto latency = output_latency(period, rate, (*client)->stream_latency());
  job.links.prepare(rate);
  if (auto code = (*client)->start(); failed(code)) return fail_step(job, back_end, "would not start", code);

  send_startup(job, audio::EngineInfo{
                        .device = endpoint_name(*endpoint),
                        .devices = job.names,
                        .driver = text::fill("{} low latency · {} ms periods", job.system->driver_name(), period_ms(period, rate)),
                        .buffer_range = std::pair(periods->minimum, periods->maximum),
                        .sample_rate = rate,
                        .frames = period,
                    });

  auto task = pro_audio_priority();
  std::vector<float> scratch(std::size_t{buffer_frames} * channels, 0.0f);
  render_rt(job, **client, **render, **event, scratch, buffer_frames, period, channels, rate, latency);

  leave_output(**client, task, *event, *render);
}

}  // namespace native_engine::wasapi_low
