// A simulated endpoint system for the engine's own output back ends: render endpoints with names,
// mix formats, periods and the formats they take in exclusive mode; a device thread per started
// client that plays one period and signals the event every period; failures scripted per step with
// a code (and the system's message for it); and a record of the calls and of every byte released
// to the device.
//
// Threads: the back end's output thread calls in; the device thread signals; the test reads the
// records. One mutex guards every record.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "device/backends/endpoint.hpp"
#include "device/backends/low_latency.hpp"

namespace test_support {

namespace wl = native_engine::wasapi_low;

// The calls a script can make fail.
enum class SimStep {
  create_enumerator,
  enumerate,
  count,
  item,
  default_endpoint,
  activate_client,
  activate_client3,
  mix_format,
  engine_period,
  device_period,
  initialize_shared,
  initialize,
  query_client,
  create_event,
  set_event_handle,
  buffer_size,
  render_client,
  stream_latency,
  start,
  current_padding,
  get_buffer,
};

// One render endpoint as the simulation offers it.
struct SimDevice {
  std::optional<std::string> name;  // none: the property store cannot be read
  wl::WaveFormat mix{.format_tag = wl::wave_format_extensible,
                     .channels = 2,
                     .samples_per_second = 48000,
                     .average_bytes_per_second = 384000,
                     .block_align = 8,
                     .bits_per_sample = 32,
                     .extra_size = 22,
                     .valid_bits = 32,
                     .channel_mask = 3,
                     .sub_format = wl::SubFormat::ieee_float};
  wl::EnginePeriods engine{.default_period = 480, .fundamental = 48, .minimum = 48, .maximum = 480};
  wl::DevicePeriods device{.default_period = 100000, .minimum = 30000};  // 10 ms, 3 ms
  std::uint32_t shared_buffer = 960;                                     // frames of a shared stream's buffer
  std::int64_t latency = 0;                                              // reference time
  // The answer of IsFormatSupported in exclusive mode: S_OK for 32-bit float alone by default.
  std::function<wl::Status(const wl::WaveFormat&)> exclusive_takes = [](const wl::WaveFormat& format) {
    return format.sub_format == wl::SubFormat::ieee_float ? wl::status::ok
                                                          : 0x88890008u;  // FORMAT_NOT_SUPPORTED
  };
  // An exclusive buffer that must be exactly this many frames (others: AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED).
  std::optional<std::uint32_t> aligned_frames;

  static SimDevice named(std::optional<std::string> name) {
    SimDevice device;
    device.name = std::move(name);
    return device;
  }
};

class SimulatedEndpoints : public wl::AudioSystem, public std::enable_shared_from_this<SimulatedEndpoints> {
 public:
  struct Failure {
    wl::Status code = wl::status::fail;
    int after = 0;  // succeed this many times first
  };

  // Set up before the back end runs.
  std::vector<SimDevice> devices{SimDevice::named("Speakers"), SimDevice::named("Headphones")};
  std::size_t default_device = 0;
  std::map<SimStep, Failure> failures;
  std::map<wl::Status, std::string> messages{{wl::status::fail, "Unspecified error"}};

  // The records. `lock()` guards all of them against the output and device threads.
  std::vector<std::string> calls;  // start-up and control calls, in order (none of the per-buffer ones)
  std::vector<std::byte> played;   // every released byte, in order (silent buffers as zeros)
  std::vector<std::uint32_t> silent_releases;
  std::uint64_t paddings = 0, buffers = 0, waits = 0;
  std::chrono::milliseconds wait_timeout{0};  // the time-out of the latest wait
  // A stop flag to watch (set before the output thread starts), and the waits begun once it was set.
  std::shared_ptr<std::atomic<bool>> watched_stop;
  std::uint64_t waits_after_stop = 0;
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // While false, the device threads stop signalling (a device that hangs).
  std::atomic<bool> signalling{true};

  std::vector<std::string> recorded_calls() {
    auto held = lock();
    return calls;
  }
  std::vector<float> played_floats() {
    auto held = lock();
    std::vector<float> samples(played.size() / sizeof(float));
    std::memcpy(samples.data(), played.data(), samples.size() * sizeof(float));
    return samples;
  }
  // Waits (without a time limit: a test that never gets there hangs and is seen) until `ready`.
  void wait_for(const std::function<bool(SimulatedEndpoints&)>& ready) {
    std::unique_lock held(mutex_);
    changed_.wait(held, [&] { return ready(*this); });
  }

  // ---- AudioSystem ----
  void initialize_thread() override { note("initialize_thread"); }
  wl::Result<std::unique_ptr<wl::Enumerator>> create_enumerator() override;
  wl::Result<std::shared_ptr<wl::Event>> create_event() override;
  std::optional<std::string> message_for(wl::Status code) override {
    auto held = lock();
    auto found = messages.find(code);
    if (found == messages.end()) return std::nullopt;
    return found->second;
  }

  // Counts a call of `step`; the scripted failure's code when it fails now.
  std::optional<wl::Status> fails(SimStep step) {
    auto held = lock();
    auto found = failures.find(step);
    if (found == failures.end()) return std::nullopt;
    if (found->second.after > 0) {
      --found->second.after;
      return std::nullopt;
    }
    return found->second.code;
  }
  void note(std::string call) {
    auto held = lock();
    calls.push_back(std::move(call));
    changed_.notify_all();
  }
  void changed() { changed_.notify_all(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// ---- implementation ----

namespace sim_detail {

class SimEvent : public wl::Event {
 public:
  explicit SimEvent(std::shared_ptr<SimulatedEndpoints> system) : system_(std::move(system)) {}
  bool wait(std::chrono::milliseconds timeout) noexcept override {
    {
      auto held = system_->lock();
      ++system_->waits;
      system_->wait_timeout = timeout;
      if (system_->watched_stop && system_->watched_stop->load()) ++system_->waits_after_stop;
    }
    system_->changed();
    std::unique_lock held(mutex_);
    const bool got = signalled_cv_.wait_for(held, timeout, [&] { return signalled_; });
    signalled_ = false;
    return got;
  }
  void signal() {
    {
      std::lock_guard held(mutex_);
      signalled_ = true;
    }
    signalled_cv_.notify_one();
  }

 private:
  std::shared_ptr<SimulatedEndpoints> system_;
  std::mutex mutex_;
  std::condition_variable signalled_cv_;
  bool signalled_ = false;
};

class SimRender : public wl::RenderClient {
 public:
  SimRender(std::shared_ptr<SimulatedEndpoints> system, std::uint32_t block,
            std::atomic<std::uint32_t>& queued)
      : system_(std::move(system)), block_(block), queued_(queued) {}
  wl::Result<std::span<std::byte>> get_buffer(std::uint32_t frames) noexcept override {
    if (auto code = system_->fails(SimStep::get_buffer)) return std::unexpected(*code);
    bytes_.assign(std::size_t{frames} * block_, std::byte{0x55});  // not silence, so unwritten bytes show
    return std::span<std::byte>(bytes_);
  }
  wl::Status release_buffer(std::uint32_t frames, std::uint32_t flags) noexcept override {
    {
      auto held = system_->lock();
      ++system_->buffers;
      if (flags & wl::buffer_flag_silent) {
        std::fill(bytes_.begin(), bytes_.end(), std::byte{0});
        system_->silent_releases.push_back(frames);
      }
      system_->played.insert(
          system_->played.end(), bytes_.begin(),
          bytes_.begin() + std::min<std::size_t>(bytes_.size(), std::size_t{frames} * block_));
    }
    queued_ += frames;
    system_->changed();
    return wl::status::ok;
  }

 private:
  std::shared_ptr<SimulatedEndpoints> system_;
  std::uint32_t block_;
  std::atomic<std::uint32_t>& queued_;
  std::vector<std::byte> bytes_;
};

class SimClient : public wl::AudioClient {
 public:
  SimClient(std::shared_ptr<SimulatedEndpoints> system, SimDevice device)
      : system_(std::move(system)), device_(std::move(device)) {}
  ~SimClient() override { stop_device(); }

  wl::Result<wl::WaveFormat> mix_format() override {
    system_->note("mix_format");
    if (auto code = system_->fails(SimStep::mix_format)) return std::unexpected(*code);
    return device_.mix;
  }
  wl::Status is_format_supported(wl::ShareMode mode, const wl::WaveFormat& format) override {
    system_->note(native_engine::text::fill("is_format_supported {} {}/{}",
                                            mode == wl::ShareMode::exclusive ? "exclusive" : "shared",
                                            format.bits_per_sample, format.valid_bits));
    return device_.exclusive_takes(format);
  }
  wl::Result<wl::EnginePeriods> shared_mode_engine_period(const wl::WaveFormat&) override {
    if (auto code = system_->fails(SimStep::engine_period)) return std::unexpected(*code);
    return device_.engine;
  }
  wl::Result<wl::DevicePeriods> device_period() override {
    if (auto code = system_->fails(SimStep::device_period)) return std::unexpected(*code);
    return device_.device;
  }
  wl::Status initialize_shared_stream(std::uint32_t flags, std::uint32_t period,
                                      const wl::WaveFormat& format) override {
    system_->note(native_engine::text::fill("initialize_shared {} {}", period, flags));
    if (auto code = system_->fails(SimStep::initialize_shared)) return *code;
    format_ = format;
    buffer_ = device_.shared_buffer;
    period_ = period;
    return wl::status::ok;
  }
  wl::Status initialize(wl::ShareMode, std::uint32_t flags, std::int64_t duration, std::int64_t periodicity,
                        const wl::WaveFormat& format) override {
    system_->note(native_engine::text::fill("initialize {} {} {}", duration, periodicity, flags));
    const auto frames = wl::frames_in(duration, format.samples_per_second);
    if (device_.aligned_frames && frames != *device_.aligned_frames) {
      buffer_ = *device_.aligned_frames;  // what GetBufferSize of the failed client tells
      return wl::status::buffer_size_not_aligned;
    }
    if (auto code = system_->fails(SimStep::initialize)) return *code;
    format_ = format;
    buffer_ = period_ = frames;
    return wl::status::ok;
  }
  wl::Status query_audio_client() override {
    return system_->fails(SimStep::query_client).value_or(wl::status::ok);
  }
  wl::Status set_event_handle(std::shared_ptr<wl::Event> event) override {
    if (auto code = system_->fails(SimStep::set_event_handle)) return *code;
    event_ = std::static_pointer_cast<SimEvent>(std::move(event));
    return wl::status::ok;
  }
  wl::Result<std::uint32_t> buffer_size() override {
    if (auto code = system_->fails(SimStep::buffer_size)) return std::unexpected(*code);
    return buffer_;
  }
  wl::Result<std::uint32_t> current_padding() noexcept override {
    if (auto code = system_->fails(SimStep::current_padding)) return std::unexpected(*code);
    {
      auto held = system_->lock();
      ++system_->paddings;
    }
    system_->changed();
    return queued_.load();
  }
  wl::Result<std::int64_t> stream_latency() override {
    if (auto code = system_->fails(SimStep::stream_latency)) return std::unexpected(*code);
    return device_.latency;
  }
  wl::Result<std::unique_ptr<wl::RenderClient>> render_client() override {
    if (auto code = system_->fails(SimStep::render_client)) return std::unexpected(*code);
    return std::make_unique<SimRender>(system_, format_.block_align, queued_);
  }
  wl::Status start() override {
    system_->note("start");
    if (auto code = system_->fails(SimStep::start)) return *code;
    device_thread_ = std::thread([this] { play(); });
    return wl::status::ok;
  }
  wl::Status stop() override {
    system_->note("stop");
    stop_device();
    return wl::status::ok;
  }

 private:
  // The device: every period it plays a period of what is queued and asks for more.
  void play() {
    const auto period = std::chrono::microseconds(std::uint64_t{period_} * 1000000 /
                                                  std::max<std::uint32_t>(format_.samples_per_second, 1));
    while (!ending_.load()) {
      std::this_thread::sleep_for(period);
      const std::uint32_t queued = queued_.load();
      queued_ -= std::min(queued, period_);
      if (system_->signalling.load() && event_) event_->signal();
    }
  }
  void stop_device() {
    ending_ = true;
    if (device_thread_.joinable()) device_thread_.join();
  }

  std::shared_ptr<SimulatedEndpoints> system_;
  SimDevice device_;
  wl::WaveFormat format_{};
  std::uint32_t buffer_ = 0, period_ = 0;
  std::shared_ptr<SimEvent> event_;
  std::atomic<std::uint32_t> queued_{0};
  std::atomic<bool> ending_{false};
  std::thread device_thread_;
};

class SimEndpoint : public wl::Endpoint {
 public:
  SimEndpoint(std::shared_ptr<SimulatedEndpoints> system, SimDevice device)
      : system_(std::move(system)), device_(std::move(device)) {}
  std::optional<std::string> friendly_name() override { return device_.name; }
  wl::Result<std::unique_ptr<wl::AudioClient>> activate(wl::ClientInterface as) override {
    const bool three = as == wl::ClientInterface::audio_client3;
    system_->note(native_engine::text::fill("activate {} on {}", three ? "IAudioClient3" : "IAudioClient",
                                            device_.name.value_or("(no name)")));
    if (auto code = system_->fails(three ? SimStep::activate_client3 : SimStep::activate_client))
      return std::unexpected(*code);
    return std::make_unique<SimClient>(system_, device_);
  }

 private:
  std::shared_ptr<SimulatedEndpoints> system_;
  SimDevice device_;
};

class SimCollection : public wl::EndpointCollection {
 public:
  explicit SimCollection(std::shared_ptr<SimulatedEndpoints> system) : system_(std::move(system)) {}
  wl::Result<std::uint32_t> count() override {
    if (auto code = system_->fails(SimStep::count)) return std::unexpected(*code);
    return static_cast<std::uint32_t>(system_->devices.size());
  }
  wl::Result<std::unique_ptr<wl::Endpoint>> item(std::uint32_t index) override {
    if (auto code = system_->fails(SimStep::item)) return std::unexpected(*code);
    return std::make_unique<SimEndpoint>(system_, system_->devices.at(index));
  }

 private:
  std::shared_ptr<SimulatedEndpoints> system_;
};

class SimEnumerator : public wl::Enumerator {
 public:
  explicit SimEnumerator(std::shared_ptr<SimulatedEndpoints> system) : system_(std::move(system)) {}
  wl::Result<std::unique_ptr<wl::EndpointCollection>> active_render_endpoints() override {
    if (auto code = system_->fails(SimStep::enumerate)) return std::unexpected(*code);
    return std::make_unique<SimCollection>(system_);
  }
  wl::Result<std::unique_ptr<wl::Endpoint>> default_render_endpoint() override {
    if (auto code = system_->fails(SimStep::default_endpoint)) return std::unexpected(*code);
    return std::make_unique<SimEndpoint>(system_, system_->devices.at(system_->default_device));
  }

 private:
  std::shared_ptr<SimulatedEndpoints> system_;
};

}  // namespace sim_detail

inline wl::Result<std::unique_ptr<wl::Enumerator>> SimulatedEndpoints::create_enumerator() {
  if (auto code = fails(SimStep::create_enumerator)) return std::unexpected(*code);
  return std::make_unique<sim_detail::SimEnumerator>(shared_from_this());
}

inline wl::Result<std::shared_ptr<wl::Event>> SimulatedEndpoints::create_event() {
  if (auto code = fails(SimStep::create_event)) return std::unexpected(*code);
  return std::make_shared<sim_detail::SimEvent>(shared_from_this());
}

// The output links a back-end test gives: a render callback that writes a ramp (sample k of the
// whole output is (k mod 1000) / 1000) and counts its calls, and a preparation that keeps the rate.
struct RampOutput {
  std::shared_ptr<std::atomic<std::uint64_t>> written = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> prepared_rate = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> calls = std::make_shared<std::atomic<std::uint64_t>>(0);

  static float ramp(std::uint64_t k) { return static_cast<float>(k % 1000) / 1000.0f; }

  wl::OutputLinks links() const {
    return {[written = written, calls = calls](std::span<float> out, std::chrono::nanoseconds, std::uint32_t,
                                               std::uint32_t) noexcept {
              std::uint64_t k = written->load();
              for (float& sample : out) sample = ramp(k++);
              written->store(k);
              ++*calls;
            },
            [rate = prepared_rate](std::uint32_t r) { rate->store(r); }};
  }
};

// Drops the stream of a successful open: its output thread stops and is joined.
template <class Opened>
void drop_stream(Opened& opened) {
  [[maybe_unused]] auto gone = std::move(opened->first);
}

}  // namespace test_support
