// commands: the fourteen commands of the status window, carried out on the program's state. Each
// reads the engine's `Shared` directly, one lock at a time, and changes it only through its own
// operations; without an engine each command answers its default, or "The engine is not running"
// for those that would change it. Records here are the commands' answers besides `Status`.
//
// Threads: the UI thread, one command at a time (the reads would be safe anywhere). None waits for
// the audio host: the requests they post show later in `Status` and in the pages' hello.
// Plain C++, no Qt: the system's opener comes in as a function.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "jobs/jobs.hpp"
#include "plugins/plugins.hpp"
#include "server/connections.hpp"
#include "status.hpp"
#include "wire/writer.hpp"

namespace orvalune_app {

inline constexpr std::string_view engine_not_running = "The engine is not running";

struct MeterLevels {
  float peak_left = 0;
  float peak_right = 0;
  std::vector<float> bands;  // 0..1 each; empty until the tray animation stored levels
  float input_peak = 0;      // since the previous `levels`
};

struct Device {
  std::string name;
  std::string kind;  // "" when the system names none
};

struct AudioDevices {
  std::vector<Device> outputs;
  std::vector<Device> inputs;
  std::string output;                   // the open output; "" without an engine
  bool follows_default = true;          // the output follows the system default
  std::optional<std::string> input;     // the preferred input; none: the system default
  std::optional<float> volume;          // the system's volume, where it reports one
  std::optional<bool> muted;
  bool system_wide = false;
};

void write(native_engine::wire::Writer& out, const MeterLevels& levels);
void write(native_engine::wire::Writer& out, const Device& device);
void write(native_engine::wire::Writer& out, const AudioDevices& devices);

using Done = std::expected<void, std::string>;
// Hands a web address to the system's opener, without waiting; its failure is ignored.
using UrlOpener = std::function<void(const std::string& address)>;

class Commands {
public:
  Commands(std::shared_ptr<AppState> state, UrlOpener opener);

  Status status();
  // Copies the last levels; takes the input peak kept for the shell (resetting it to 0).
  MeterLevels levels();
  std::vector<native_engine::jobs::JobStatus> jobs();
  std::vector<native_engine::connections::ConnectionInfo> connections();
  std::vector<native_engine::plugins::PluginInfo> plugins();
  // "" is the system default.
  Done set_input_device(const std::string& device);
  Done test_input(bool on);
  void rescan_midi();
  // Opens the row's download (download true) or link; nothing for an unknown id or address.
  void open_job(std::string_view id, bool download);
  void open_site();
  // Lists the system's devices, with or without an engine.
  AudioDevices audio_devices();
  // "" is the system default.
  Done set_output_device(const std::string& device);
  Done set_output_volume(float level);
  Done set_output_muted(bool muted);

private:
  native_engine::server::Shared* engine() const { return state_->engine.get(); }
  // The open output's name; none when its lock is broken.
  std::optional<std::string> open_output() const;

  const std::shared_ptr<AppState> state_;
  const UrlOpener opener_;
};

}  // namespace orvalune_app
