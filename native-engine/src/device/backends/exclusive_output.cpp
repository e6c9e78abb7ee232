// The exclusive-mode body of the output thread: the device alone, in the first sample format it
// takes at its own mix rate, with a buffer close to the requested frames that each of the device's
// events refills whole.
#include <algorithm>
#include <vector>

#include "device/backends/low_latency.hpp"
#include "device/backends/output_steps.hpp"
#include "device/backends/pcm.hpp"
#include "device/backends/pro_audio.hpp"

namespace native_engine::wasapi_low {
namespace {

constexpr std::string_view back_end = "Exclusive output";
// The largest buffer the exclusive output offers, whatever the device.
constexpr std::uint32_t largest_buffer = 4096;

std::optional<Pcm> probe_format(AudioClient& client, std::uint16_t channels, std::uint32_t rate) {
  for (const Pcm pcm : probe_order)
    // S_FALSE offers a closest match, which exclusive mode cannot use: only S_OK counts.
    if (client.is_format_supported(ShareMode::exclusive, format_for(pcm, channels, rate)) == status::ok)
      return pcm;
  return std::nullopt;
}

Status initialize(AudioClient& client, std::int64_t duration, const WaveFormat& format) {
  return client.initialize(ShareMode::exclusive, stream_flag_event_callback, duration, duration, format);
}

// The render loop: the whole device buffer on every event. Returns when the stop flag is set or
// the device is gone (`OUTPUT_LOST`). Allocates nothing.
void render_rt(OutputJob& job, RenderClient& render, Event& event, std::vector<float>& scratch, Pcm pcm,
               std::uint32_t buffer_frames, std::uint32_t channels, std::uint32_t rate,
               std::chrono::nanoseconds latency) noexcept {
  while (!job.stop->load()) {
    if (!event.wait(event_wait)) continue;
    auto device = render.get_buffer(buffer_frames);
    if (!device) {
      audio::OUTPUT_LOST.store(true);
      return;
    }
    job.links.render(scratch, latency, channels, rate);
    Pcm::write(pcm.kind, scratch, *device);  // as many samples as the device's bytes hold
    (void)render.release_buffer(buffer_frames, 0);
  }
}

}  // namespace

void run_exclusive(OutputJob& job) {
  auto endpoint = open_endpoint(job, back_end);
  if (!endpoint) return;
  auto client = endpoint->activate(ClientInterface::audio_client);
  if (step_failed(job, back_end, "no client", client)) return;

  auto mix = (*client)->mix_format();
  if (!mix) return fail_step(job, back_end, "no mix format", mix.error());
  const std::uint16_t channels = mix->channels;
  const std::uint32_t rate = mix->samples_per_second;

  const auto pcm = probe_format(**client, channels, rate);
  if (!pcm)
    return send_startup(
        job, std::string("Exclusive output: the device takes none of the usual sample formats on its own"));
  const WaveFormat format = format_for(*pcm, channels, rate);

  auto periods = (*client)->device_period();
  if (!periods) return fail_step(job, back_end, "no device period", periods.error());

  std::int64_t duration = std::max(reference_time(job.frames, rate), periods->minimum);
  if (auto refused = initialize(**client, duration, format); failed(refused)) {
    if (refused != status::buffer_size_not_aligned)
      return fail_step(job, back_end,
                       text::fill("the device refused a period of {} frames", frames_in(duration, rate)),
                       refused);
    // The device names the buffer it can align to; a new client asks for exactly that.
    const std::uint32_t aligned = (*client)->buffer_size().value_or(0);
    duration = reference_time(aligned, rate);
    auto again = endpoint->activate(ClientInterface::audio_client);
    if (step_failed(job, back_end, "no client", again)) return;
    *client = std::move(*again);
    if (auto refused_again = initialize(**client, duration, format); failed(refused_again))
      return fail_step(job, back_end,
                       text::fill("the device refused its own aligned period of {} frames", aligned),
                       refused_again);
  }

  auto buffer_frames = (*client)->buffer_size();
  if (!buffer_frames) return fail_step(job, back_end, "no buffer size", buffer_frames.error());
  auto event = job.system->create_event();
  if (step_failed(job, back_end, "no event", event)) return;
  if (auto code = (*client)->set_event_handle(*event); failed(code))
    return fail_step(job, back_end, "no event handle", code);
  auto render = (*client)->render_client();
  if (step_failed(job, back_end, "no render client", render)) return;

  // The device plays one silent buffer before the first rendered one.
  (void)(*render)->get_buffer(*buffer_frames);
  (void)(*render)->release_buffer(*buffer_frames, buffer_flag_silent);

  const auto latency = output_latency(*buffer_frames, rate, (*client)->stream_latency());
  job.links.prepare(rate);
  if (auto code = (*client)->start(); failed(code)) return fail_step(job, back_end, "would not start", code);

  send_startup(job, audio::EngineInfo{
                        .device = endpoint_name(*endpoint),
                        .devices = job.names,
                        .driver = text::fill("WASAPI exclusive · {} ms periods · other apps are silent",
                                             period_ms(*buffer_frames, rate)),
                        .buffer_range = std::pair(frames_in(periods->minimum, rate), largest_buffer),
                        .sample_rate = rate,
                        .frames = *buffer_frames,
                    });

  auto task = pro_audio_priority();
  std::vector<float> scratch(std::size_t{*buffer_frames} * channels, 0.0f);
  render_rt(job, **render, **event, scratch, *pcm, *buffer_frames, channels, rate, latency);

  leave_output(**client, task, *event, *render);
}

}  // namespace native_engine::wasapi_low
