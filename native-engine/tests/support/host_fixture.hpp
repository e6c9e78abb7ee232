// The audio host's test rig: a device layer that opens nothing (a list, a default, per-device
// configurations and failures on demand, the streams alive), a clock the test moves, and a host
// built over both with its shared records and the failure channel. The own back ends can be given
// a simulated endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_host.hpp"
#include "input/input.hpp"
#include "support/audio_rig.hpp"
#include "support/served_requests.hpp"

namespace test_support {

using namespace native_engine;
using namespace native_engine::audio;

// A device layer that opens nothing: a list, a default, per-device configurations and failures to
// give on demand; it counts the streams that are alive.
class FakeLayer : public DeviceLayer {
public:
  std::optional<std::string> list_error;
  std::vector<std::string> next_list_errors;  // failures of the next listings, one each, before `list_error`
  std::vector<LayerDevice> listed{{"Speakers", 0, true, false},
                                  {"Microphone", 1, false, true},
                                  {"Headphones", 2, true, false},
                                  {"Line In", 3, false, true}};
  std::optional<unsigned> default_id = 0;
  std::map<std::string, DeviceConfig> configs{{"Speakers", {2, 44100, std::pair(64u, 1024u)}},
                                              {"Headphones", {2, 48000, std::nullopt}}};
  std::optional<std::string> config_error, build_error, start_error;
  std::vector<std::pair<std::string, std::uint32_t>> built;  // device and frames of each build
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  std::function<void()> on_look;  // runs at every listing and look for the default (a slow look)

  std::expected<std::vector<LayerDevice>, std::string> devices() override {
    if (on_look) on_look();
    if (!next_list_errors.empty()) {
      std::string text = next_list_errors.front();
      next_list_errors.erase(next_list_errors.begin());
      return std::unexpected(std::move(text));
    }
    if (list_error) return std::unexpected(*list_error);
    return listed;
  }
  std::optional<LayerDevice> default_output() override {
    if (on_look) on_look();
    for (const auto& device : listed)
      if (default_id && device.id == *default_id) return device;
    return std::nullopt;
  }
  std::optional<LayerDevice> default_input() override { return listed[1]; }
  std::expected<DeviceConfig, std::string> output_config(const LayerDevice& device) override {
    if (config_error) return std::unexpected(*config_error);
    return configs.at(device.name);
  }
  std::expected<DeviceConfig, std::string> input_config(const LayerDevice& device) override {
    if (input_config_error) return std::unexpected(*input_config_error);
    return input_configs.at(device.name);
  }
  std::expected<std::unique_ptr<LayerStream>, std::string> build_output(const LayerDevice& device,
                                                                        const DeviceConfig&, std::uint32_t frames,
                                                                        RenderCallback) override {
    built.emplace_back(device.name, frames);
    if (build_error) return std::unexpected(*build_error);
    return std::make_unique<Stream>(alive, frames, start_error);
  }
  std::expected<std::unique_ptr<LayerStream>, std::string> build_input(const LayerDevice& device, const DeviceConfig&,
                                                                      std::uint32_t frames, CaptureCallback on_buffer,
                                                                      StreamErrorCallback) override {
    built_inputs.emplace_back(device.name, frames);
    if (input_build_error) return std::unexpected(*input_build_error);
    capture = std::move(on_buffer);
    return std::make_unique<Stream>(inputs_alive, frames, input_start_error);
  }

  // The capture side: configurations, failures, the builds, the streams alive and the callback of
  // the newest capture stream (the test plays the capture thread).
  std::map<std::string, DeviceConfig> input_configs{{"Microphone", {1, 48000, std::nullopt}},
                                                    {"Line In", {4, 44100, std::pair(64u, 1024u)}}};
  std::optional<std::string> input_config_error, input_build_error, input_start_error;
  std::vector<std::pair<std::string, std::uint32_t>> built_inputs;
  std::shared_ptr<int> inputs_alive = std::make_shared<int>(0);
  CaptureCallback capture;

private:
  class Stream : public LayerStream {
  public:
    Stream(std::shared_ptr<int> alive, std::uint32_t frames, std::optional<std::string> start_error)
        : alive_(std::move(alive)), frames_(frames), start_error_(std::move(start_error)) {
      ++*alive_;
    }
    ~Stream() override { --*alive_; }
    std::expected<void, std::string> start() override {
      if (start_error_) return std::unexpected(*start_error_);
      return {};
    }
    std::uint32_t frames() const override { return frames_; }
    std::string driver() const override { return "ALSA"; }

  private:
    std::shared_ptr<int> alive_;
    std::uint32_t frames_;
    std::optional<std::string> start_error_;
  };
};

class FakeClock : public HostClock {
public:
  std::uint64_t ms = 100000;
  std::chrono::system_clock::time_point wall_time{std::chrono::hours(500000)};
  std::uint64_t monotonic_ms() override { return ms; }
  std::chrono::system_clock::time_point wall() override { return wall_time; }
  void advance(std::chrono::milliseconds both) {
    ms += static_cast<std::uint64_t>(both.count());
    wall_time += both;
  }
};

struct HostFixture {
  std::shared_ptr<FakeLayer> layer = std::make_shared<FakeLayer>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Guarded<AudioState>> audio = test_support::make_audio_state();
  std::shared_ptr<Guarded<EngineInfo>> info = std::make_shared<Guarded<EngineInfo>>();
  std::shared_ptr<std::atomic<std::uint64_t>> hello = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::pair<Sender<std::string>, Receiver<std::string>> errors = make_channel<std::string>();
  std::shared_ptr<input::InputHub> hub = std::make_shared<input::InputHub>();
  std::shared_ptr<ServedRequests> served = std::make_shared<ServedRequests>();
  std::unique_ptr<Host> host;

  // `state`: the audio state the outputs render (none: one of its own).
  explicit HostFixture(Host::OwnBackEnds own = {}, std::shared_ptr<Guarded<AudioState>> state = nullptr) {
    if (state) audio = std::move(state);
    OUTPUT_LOST = false;
    LAST_CALLBACK_MS = 0;
    FOLLOWS_DEFAULT_OUTPUT = true;
    host = std::make_unique<Host>(Host::Links{audio, info, hub, hello, errors.first, served}, layer, clock, std::move(own));
  }

  void open(std::optional<std::string> device, std::uint32_t frames) {
    host->handle({HostRequest::OpenOutput{std::move(device), frames}});
  }
  EngineInfo info_now() { return **info->lock(); }
  std::vector<std::string> drained_errors() {
    std::vector<std::string> texts;
    while (auto text = errors.second.try_receive()) texts.push_back(std::move(*text));
    return texts;
  }
  std::vector<HostRequest> requests_served() { return served->all(); }
  HostRequest last_served() { return requests_served().back(); }
  void open_input(std::optional<std::string> device) { host->handle({HostRequest::OpenInput{std::move(device)}}); }
  // All the places an open input lives: the monitor in the audio state, the ends and the record
  // in the hub.
  bool input_installed() {
    return (*audio->lock())->monitor.has_value() && (*hub->ends.lock())->has_value() &&
           (*hub->info.lock())->has_value();
  }
  bool input_removed() {
    return !(*audio->lock())->monitor.has_value() && !(*hub->ends.lock())->has_value() &&
           !(*hub->info.lock())->has_value();
  }
};

}  // namespace test_support
