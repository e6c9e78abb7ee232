/*
 * Starts the output thread, waits for its start-up message and turns that into either a running
 * stream or an error text. The job carries everything the back end's body needs to the thread; the
 * answer comes back through a channel, and the shared stop flag later ends the render loop. The
 * remaining functions serve those bodies: they choose the endpoint, word result codes and convert
 * between frames and 100 ns units.
 */
#include "device/backends/low_latency.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/text.hpp"
#include "base/threads.hpp"

namespace native_engine::wasapi_low {
namespace {}  // namespace

// The flag must be set before the join, or the render loop would never end. A moved-from stream
// has neither flag nor joinable thread, so both checks skip it.
LowLatencyStream::~LowLatencyStream() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

std::expected<std::pair<LowLatencyStream, audio::EngineInfo>, std::string> open(
    std::shared_ptr<AudioSystem> system, OutputLinks links, std::optional<std::string> device,
    std::uint32_t frames, std::vector<std::string> names, Mode mode) {
  using Startup = std::variant<audio::EngineInfo, std::string>;
  auto [sender, receiver] = make_channel<Startup>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Shared, because the thread's body must be copyable; the thread holds the only reference once
  // this function returns, and drops it (with the start-up sender) when the body ends.
  auto job = std::make_shared<OutputJob>(OutputJob{std::move(system), std::move(links), std::move(device),
                                                   frames, std::move(names), stop, std::move(sender)});
  auto thread = threads::start("audio-wasapi", "audio", [job, mode] {
    if (mode == Mode::exclusive)
      run_exclusive(*job);
    else
      run(*job);
  });
  // With this reference gone, a body that ends without sending takes the last sender with it,
  // which the loop below sees as a closed channel instead of waiting on.
  job.reset();
  if (!thread) return std::unexpected(text::fill("Could not start the audio thread: {}", thread.error()));

  while (true) {
    auto [received, message] =
        receiver.receive_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    if (received == Received::timeout) continue;  // the start-up has no time limit
    if (received == Received::closed) {
      thread->join();
      return std::unexpected(std::string("The audio thread ended before it started"));
    }
    // The body returns after sending a failure, so the join is short; it is required because
    // destroying a joinable `std::thread` terminates the process.
    if (auto* failure = std::get_if<std::string>(&*message)) {
      thread->join();
      return std::unexpected(std::move(*failure));
    }
    return std::pair(LowLatencyStream(stop, std::move(*thread)),
                     std::get<audio::EngineInfo>(std::move(*message)));
  }
}

// A failing step while searching by name returns its code at once; the default endpoint is the
// fallback for a completed search without a match, not for an error.
Result<std::unique_ptr<Endpoint>> device_for(AudioSystem& system, const std::optional<std::string>& name) {
  auto enumerator = system.create_enumerator();
  if (!enumerator) return std::unexpected(enumerator.error());
  if (!*enumerator) return std::unexpected(status::no_interface);
  if (name) {
    auto endpoints = (*enumerator)->active_render_endpoints();
    if (!endpoints) return std::unexpected(endpoints.error());
    auto count = (*endpoints)->count();
    if (!count) return std::unexpected(count.error());
    for (std::uint32_t index = 0; index < *count; ++index) {
      auto endpoint = (*endpoints)->item(index);
      if (!endpoint) return std::unexpected(endpoint.error());
      if (!*endpoint) continue;
      if (friendly_name(**endpoint) == *name) return endpoint;  // an endpoint without a name never matches
    }
  }
  return (*enumerator)->default_render_endpoint();
}

std::optional<std::string> friendly_name(Endpoint& endpoint) {
  return endpoint.friendly_name();
}

std::string windows_error(AudioSystem& system, Status code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  auto message = system.message_for(code);
  if (!message || message->empty()) return hex;
  return text::fill("{} ({})", *message, std::string_view(hex));
}

// Adding half the fundamental before the integer division rounds to the nearest multiple: with a
// fundamental of 128, 200 frames give 264 / 128 = 2, so 256. A fundamental of 0 counts as 1, and
// the 64-bit sum cannot wrap.
std::uint32_t shared_period(const EnginePeriods& periods, std::uint32_t frames) noexcept {
  const std::uint64_t f = periods.fundamental == 0 ? 1 : periods.fundamental;
  const std::uint64_t n =
      std::min<std::uint64_t>(std::uint64_t{frames} + f / 2, std::numeric_limits<std::uint32_t>::max());
  const std::uint64_t p = std::max<std::uint64_t>(n / f, 1) * f;
  if (p < periods.minimum) return periods.minimum;
  // A maximum below the minimum is ignored, so the minimum wins. A clamped result need not be a
  // multiple of the fundamental.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(p, std::max(periods.minimum, periods.maximum)));
}

bool wants_default_period() {
  return text::env_text("ORVALUNE_ENGINE_WASAPI_PERIOD") == "default";
}

// For example, 480 frames at 48000 Hz give 100000 units, which is 10 ms. A rate of 0 counts as 1.
// The range checks come before the cast because converting an out-of-range double to an integer is
// undefined.
std::int64_t reference_time(double frames, std::uint32_t rate) noexcept {
  const double units = std::round(frames * 10000000.0 / std::max<std::uint32_t>(rate, 1));
  if (std::isnan(units)) return 0;
  // 2^63 is the first double past the signed 64-bit range.
  if (units >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (units <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(units);
}

// The inverse of `reference_time`: 100000 units at 48000 Hz give 480 frames. Zero and negative
// durations give 0.
std::uint32_t frames_in(std::int64_t duration, std::uint32_t rate) noexcept {
  const double frames = std::round(static_cast<double>(rate) * static_cast<double>(duration) / 10000000.0);
  if (!(frames > 0)) return 0;
  if (frames >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(frames);
}

}  // namespace native_engine::wasapi_low
