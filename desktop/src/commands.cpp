/*
 * Carries out the status window's commands on the shared program state and writes their answers as
 * JSON objects. The engine pointer decides each path: when it is null, queries fall back to
 * defaults or empty lists, while changes return an error or do nothing. Values behind a lock are
 * copied out before the method returns, so no caller holds an engine lock. Volume and mute go to
 * the system's audio under the name of the output that is open at that moment, and web addresses
 * go to the opener given at construction.
 */
#include "commands.hpp"

#include <bit>
#include <utility>

#include "audio/audio.hpp"
#include "input/input.hpp"
#include "server/server.hpp"
#include "system_audio.hpp"
#include "tray/site.hpp"
#include "wire/plugin_records.hpp"

namespace orvalune_app {
namespace {

using namespace native_engine;

// Returns the error side alone, which converts to Done in each caller.
std::unexpected<std::string> not_running() { return std::unexpected(std::string(engine_not_running)); }

// An empty name is the system default.
std::optional<std::string> named(const std::string& device) {
  if (device.empty()) return std::nullopt;
  return device;
}

// Keeps the order of the names and looks each one up by exact text. With names A and B and kinds
// holding only B as "usb", the result is A with "" and B with "usb".
std::vector<Device> devices_of(const std::vector<std::string>& names,
                               const std::map<std::string, std::string>& kinds) {
  std::vector<Device> devices;
  devices.reserve(names.size());
  for (const auto& name : names) {
    const auto kind = kinds.find(name);
    devices.push_back({name, kind == kinds.end() ? std::string() : kind->second});
  }
  return devices;
}

}  // namespace

// The key names are what the page receives; they differ from the field names, as in peakLeft for
// peak_left.
void write(wire::Writer& out, const MeterLevels& levels) {
  out.begin_object()
      .member("peakLeft", levels.peak_left)
      .member("peakRight", levels.peak_right)
      .key("bands").begin_array();
  for (const float band : levels.bands) out.number(band);
  out.end_array().member("inputPeak", levels.input_peak).end_object();
}

void write(wire::Writer& out, const Device& device) {
  out.begin_object().member("name", device.name).member("kind", device.kind).end_object();
}

void write(wire::Writer& out, const AudioDevices& devices) {
  out.begin_object().key("outputs").begin_array();
  for (const auto& device : devices.outputs) write(out, device);
  out.end_array().key("inputs").begin_array();
  for (const auto& device : devices.inputs) write(out, device);
  out.end_array()
      .member("output", devices.output)
      .member("followsDefault", devices.follows_default)
      .member("input", devices.input)
      .member("volume", devices.volume)
      .member("muted", devices.muted)
      .member("systemWide", devices.system_wide)
      .end_object();
}

Commands::Commands(std::shared_ptr<AppState> state, UrlOpener opener)
    : state_(std::move(state)), opener_(std::move(opener)) {}

// Dereferences the engine without a test, so callers must check it first. The name is copied while
// the lock is held.
std::optional<std::string> Commands::open_output() const {
  auto info = engine()->audio.info->lock();
  if (!info) return std::nullopt;
  return (*info)->device;
}

Status Commands::status() { return status_of(*state_); }

MeterLevels Commands::levels() {
  MeterLevels levels;
  // The guard lives only inside this block, so it is released before the engine is touched. If the
  // lock is broken, the peaks stay 0 and the bands empty.
  if (auto last = state_->last_levels.lock()) {
    levels.bands = (*last)->bands;
    levels.peak_left = (*last)->peak_left;
    levels.peak_right = (*last)->peak_right;
  }
  // One exchange: a peak that lands between a read and a reset would be lost.
  if (engine()) levels.input_peak = std::bit_cast<float>(engine()->recorder.input->shell_peak->exchange(0));
  return levels;
}

std::vector<jobs::JobStatus> Commands::jobs() { return engine() ? engine()->jobs.list() : std::vector<jobs::JobStatus>{}; }

std::vector<connections::ConnectionInfo> Commands::connections() {
  return engine() ? engine()->pages.connections->list() : std::vector<connections::ConnectionInfo>{};
}

std::vector<plugins::PluginInfo> Commands::plugins() {
  if (!engine()) return {};
  // The list is copied under the lock; a broken lock looks the same as no plug-ins.
  auto list = engine()->plugins.lock();
  return list ? **list : std::vector<plugins::PluginInfo>{};
}

Done Commands::set_input_device(const std::string& device) {
  if (!engine()) return not_running();
  // An empty name becomes none here, which clears the preference instead of naming a device "".
  engine()->recorder.set_preferred_input(named(device));
  return {};
}

Done Commands::test_input(bool on) {
  if (!engine()) return not_running();
  return engine()->recorder.test_input(on);
}

void Commands::rescan_midi() {
  if (engine()) engine()->midi->rescan();
}

void Commands::open_job(std::string_view id, bool download) {
  if (!engine()) return;
  // The opener runs only when the job list yields an address for this id and kind of link.
  if (auto address = engine()->jobs.link_of(id, download)) opener_(*address);
}

void Commands::open_site() { opener_(tray::dashboard_address()); }

AudioDevices Commands::audio_devices() {
  // Fetched once, so outputs and inputs are labelled from the same lookup.
  const auto kinds = system_audio::kinds();
  AudioDevices devices;
  if (engine()) devices.output = open_output().value_or("");
  devices.outputs = devices_of(audio::output_device_names(), kinds);
  devices.inputs = devices_of(input::input_device_names(), kinds);
  devices.follows_default = audio::FOLLOWS_DEFAULT_OUTPUT.load();
  // Without an engine, or with a broken lock, the input stays none, which reads as the system
  // default.
  if (engine())
    if (auto preferred = engine()->recorder.input->preferred.lock()) devices.input = **preferred;
  return devices;
}

Done Commands::set_output_device(const std::string& device) {
  if (!engine()) return not_running();
  return engine()->audio.choose_output(named(device));
}

Done Commands::set_output_volume(float level) {
  if (!engine()) return not_running();
  // The name is fetched at each call because the open output can change between calls. When its
  // lock is broken, the reply is the same as without an engine.
  const auto output = open_output();
  if (!output) return not_running();
  return system_audio::set_volume(*output, level);
}

Done Commands::set_output_muted(bool muted) {
  if (!engine()) return not_running();
  // Fetched anew like the volume's, so muting applies to the output open now, not the one a
  // listing showed earlier.
  const auto output = open_output();
  if (!output) return not_running();
  return system_audio::set_muted(*output, muted);
}

}  // namespace orvalune_app
