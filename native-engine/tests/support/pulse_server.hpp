// Test support for sound over PulseAudio: `PulseServer` runs a private headless PulseAudio server
// (a null sink, the default, whose monitor records what is played; optionally a sine source to
// capture) in a runtime and configuration folder of its own with a private session bus, and points
// this process at it (PULSE_SERVER) so the engine's device layer finds it. `PulseRecording` records
// the sink's monitor with parec. Everything runs as the test's own child processes, ended by id.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "device/pulse_server.hpp"

namespace test_support {

class PulseServer {
public:
  static constexpr const char* sink = "orvalune_test_sink";
  static constexpr const char* sink_description = "Orvalune-Test-Output";
  static constexpr const char* tone = "orvalune_test_tone";  // the sine source, when asked for
  static constexpr const char* tone_description = "Orvalune-Test-Tone";
  static constexpr double tone_hz = 440.0;

  struct Options {
    unsigned sample_rate = 48000;
    bool tone_source = false;
    bool start = true;  // false: the test starts it later
  };

  explicit PulseServer(Options options) : options_(options) {
    const char* tmp = std::getenv("TMPDIR");
    folder_ = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
              ("orvalune-pulse-" + std::to_string(::getpid()) + "-" + std::to_string(next_id()++));
    std::filesystem::remove_all(folder_);
    for (const char* sub : {"", "/run", "/config"}) {
      const auto path = folder_.string() + sub;
      std::filesystem::create_directories(path);
      ::chmod(path.c_str(), 0700);
    }
    socket_ = (folder_ / "run" / "native").string();
    std::ofstream script(folder_ / "server.pa");
    script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_ << "\n"
           << "load-module module-null-sink sink_name=" << sink << " format=float32le rate=" << options.sample_rate
           << " channels=2 sink_properties=device.description=" << sink_description << "\n";
    if (options.tone_source)
      script << "load-module module-sine-source source_name=" << tone << " rate=" << options.sample_rate
             << " frequency=" << tone_hz << "\n"
             << "update-source-proplist " << tone << " device.description=" << tone_description << "\n";
    script << "set-default-sink " << sink << "\n";
    script.close();
    // The null sink stands in for a sound card, whose clock no load delays: its thread runs above
    // every audio thread of the tests running beside (the engine's own run at 80), not at the
    // server's default of 5, where a busy machine can hold it back and make it play silence.
    std::filesystem::create_directories(folder_ / "config" / "pulse");
    std::ofstream(folder_ / "config" / "pulse" / "daemon.conf") << "realtime-scheduling = yes\n"
                                                                  << "rlimit-rtprio = 90\n"
                                                                  << "realtime-priority = 89\n";
    ::setenv("PULSE_SERVER", server().c_str(), 1);
    // A session bus of its own, so the server asks nothing of the machine's (a missing one only costs it a warning).
    if (auto bus = spawn_program({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                  "--address=unix:path=" + (folder_ / "run" / "bus").string()},
                                 {}, {.in = {}, .out = "/dev/null", .err = "/dev/null"}))
      bus_.emplace(std::move(*bus));
    if (options.start) start();
  }
  PulseServer() : PulseServer(Options{}) {}
  ~PulseServer() {
    stop();
    if (bus_) {
      (void)bus_->kill();
      (void)bus_->wait();
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // The server string clients are given ("unix:<socket>").
  std::string server() const { return "unix:" + socket_; }

  // Starts the server (again) and waits until it lists its sink.
  void start() {
    if (server_) return;
    const std::map<std::string, std::string> env{
        {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
        {"XDG_CONFIG_HOME", (folder_ / "config").string()},
        {"PULSE_CONFIG_PATH", (folder_ / "config" / "pulse").string()},  // its daemon.conf (root ignores the above)
        {"HOME", folder_.string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder_ / "run" / "bus").string()}};
    auto started = spawn_program({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                                  "--file=" + (folder_ / "server.pa").string(), "--use-pid-file=no",
                                  "--log-target=stderr"},
                                 env, {.in = {}, .out = "/dev/null", .err = (folder_ / "server.log").string()});
    if (!started) throw std::runtime_error("pulseaudio does not start: " + started.error());
    server_.emplace(std::move(*started));
    for (int attempt = 0; attempt < 300; ++attempt) {
      if (auto listing = native_engine::audio::pulse_server::list(std::chrono::milliseconds(500));
          listing && !listing->sinks.empty())
        return;
      if (auto ended = server_->try_wait(); ended && *ended) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    throw std::runtime_error("pulseaudio did not come up: " + log());
  }
  // Ends the server (SIGTERM) and waits for it.
  void stop() { end(SIGTERM); }
  // Kills the server (SIGKILL), leaving its socket file behind, and waits for it.
  void kill() { end(SIGKILL); }

  std::string log() const {
    std::ifstream in(folder_ / "server.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  const std::filesystem::path& folder() const { return folder_; }

private:
  void end(int signal) {
    if (!server_) return;
    ::kill(server_->id(), signal);
    const auto ended = server_->wait_for(std::chrono::seconds(10));
    if (!ended || !*ended) {
      (void)server_->kill();
      (void)server_->wait();
    }
    server_.reset();
  }
  static std::atomic<int>& next_id() {
    static std::atomic<int> id{0};
    return id;
  }
  Options options_;
  std::filesystem::path folder_;
  std::string socket_;
  std::optional<Child> bus_;
  std::optional<Child> server_;
};

// What the server's sink plays, recorded from its monitor (or from `source`) with parec as
// interleaved stereo floats from the moment the recording starts until `samples` is read or the
// recording is dropped.
class PulseRecording {
public:
  PulseRecording(const PulseServer& server, unsigned sample_rate = 48000, std::string source = {},
                 unsigned latency_ms = 20)
      : file_(server.folder() / ("recording-" + std::to_string(counter()++) + ".raw")), rate_(sample_rate) {
    if (source.empty()) source = std::string(PulseServer::sink) + ".monitor";
    auto started = spawn_program({"parec", "--server=" + server.server(), "--device=" + source,
                                  "--format=float32le", "--rate=" + std::to_string(sample_rate), "--channels=2",
                                  "--latency-msec=" + std::to_string(latency_ms), "--raw"},
                                 {}, {.in = {}, .out = file_.string(), .err = "/dev/null"});
    if (!started) throw std::runtime_error("parec does not start: " + started.error());
    recorder_.emplace(std::move(*started));
  }
  ~PulseRecording() { end(); }
  PulseRecording(const PulseRecording&) = delete;
  PulseRecording& operator=(const PulseRecording&) = delete;

  // Everything recorded so far (the recorder keeps going).
  std::vector<float> samples() const {
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
  }
  // The left channel of the last `seconds` recorded.
  std::vector<float> last_left(double seconds) const {
    const auto all = samples();
    const std::size_t frames = all.size() / 2;
    const std::size_t want = std::min(frames, static_cast<std::size_t>(seconds * rate_));
    std::vector<float> left;
    for (std::size_t f = frames - want; f < frames; ++f) left.push_back(all[2 * f]);
    return left;
  }
  void end() {
    if (!recorder_) return;
    ::kill(recorder_->id(), SIGTERM);
    if (auto ended = recorder_->wait_for(std::chrono::seconds(5)); !ended || !*ended) {
      (void)recorder_->kill();
      (void)recorder_->wait();
    }
    recorder_.reset();
  }

private:
  static std::atomic<int>& counter() {
    static std::atomic<int> id{0};
    return id;
  }
  std::filesystem::path file_;
  unsigned rate_;
  std::optional<Child> recorder_;
};

}  // namespace test_support
