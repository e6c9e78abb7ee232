// output_steps: the start-up steps that the shared and the exclusive back end take alike: the
// start-up message, the failure text of a step, the output latency and the endpoint's name.
//
// Threads: the output thread, during start-up (these allocate; the render loops call none).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "device/backends/low_latency.hpp"
#include "device/backends/pro_audio.hpp"

namespace native_engine::wasapi_low {

// How long a render loop waits for the device's event before it looks at the stop flag again.
inline constexpr auto event_wait = std::chrono::milliseconds(200);

// Sends the one start-up message; `open` always waits for it, so a send cannot be lost.
inline void send_startup(OutputJob& job, std::variant<audio::EngineInfo, std::string> message) {
  (void)job.startup.send(std::move(message));
}

// "{back end}: {step}: {message (0x%08X)}" as the start-up message.
inline void fail_step(OutputJob& job, std::string_view back_end, std::string_view step, Status code) {
  send_startup(job, text::fill("{}: {}: {}", back_end, step, windows_error(*job.system, code)));
}

// The time `frames` take at `rate` plus the stream's own latency (reference time, taken as 0 when
// it is negative or could not be read). A rate of 0, which no device has, counts as 1 Hz.
// True, after sending the step's failure, when a step gave no object (an empty answer counts as
// E_NOINTERFACE).
template <class Pointer>
bool step_failed(OutputJob& job, std::string_view back_end, std::string_view step,
                 const Result<Pointer>& result) {
  if (result && *result) return false;
  fail_step(job, back_end, step, result ? status::no_interface : result.error());
  return true;
}

// The first steps of both back ends: COM for the thread, then the requested endpoint; none after
// the "no device" failure was sent.
inline std::unique_ptr<Endpoint> open_endpoint(OutputJob& job, std::string_view back_end) {
  job.system->initialize_thread();
  auto endpoint = device_for(*job.system, job.device);
  if (step_failed(job, back_end, "no device", endpoint)) return nullptr;
  return std::move(*endpoint);
}

// Leaving a render loop: the stream stops (a failure ignored), the thread leaves the real-time
// class, then the event, the render client, the client and the endpoint go, in that order.
inline void leave_output(AudioClient& client, std::optional<ProAudioTask>& task,
                         std::shared_ptr<Event>& event, std::unique_ptr<RenderClient>& render) {
  (void)client.stop();
  task.reset();
  event.reset();
  render.reset();
}

inline std::chrono::nanoseconds output_latency(std::uint32_t frames, std::uint32_t rate,
                                               Result<std::int64_t> stream_latency) {
  const std::int64_t stream = stream_latency && *stream_latency > 0
                                  ? std::min(*stream_latency, std::numeric_limits<std::int64_t>::max() / 200)
                                  : 0;
  const double buffered = static_cast<double>(frames) / std::max<std::uint32_t>(rate, 1);
  return std::chrono::nanoseconds(std::llround(buffered * 1e9)) + std::chrono::nanoseconds(stream) * 100;
}

inline std::string endpoint_name(Endpoint& endpoint) {
  return friendly_name(endpoint).value_or("Default output");
}

// Milliseconds of `frames` at `rate` with one decimal, as the back ends' driver texts show them.
inline std::string period_ms(std::uint32_t frames, std::uint32_t rate) {
  return text::fixed(static_cast<double>(frames) * 1000.0 / std::max<std::uint32_t>(rate, 1), 1);
}

}  // namespace native_engine::wasapi_low
