// Test support for sound over PipeWire: `PipeWireServer` runs a private, headless PipeWire as the
// test's own processes (a session bus, `pipewire`, `wireplumber`, and `pipewire-pulse` when asked)
// in a private XDG_RUNTIME_DIR and XDG_CONFIG_HOME, with the graph's rate and quantum in its
// configuration and null sinks to play into; it sets those folders in this process's environment
// so the engine, and the tools the test runs, reach it. `MonitorRecording` records a sink's
// monitor with pw-record; `ToneIntoSource` plays a sine into a null source. `jack_library_env()` gives what a JACK client needs to run on this
// server through PipeWire's JACK library (what `pw-jack` sets).
//
// Each program runs under a small watcher in a process group of its own: the watcher ends its
// program when the test process goes, so nothing outlives a crashed test, and the group ends both.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

namespace test_support {

struct PipeWireOptions {
  unsigned rate = 48000;
  unsigned quantum = 1024;  // the graph's default quantum; a stream's node latency asks for less
  std::vector<std::string> sinks{"orvalune-test-sink"};  // null sinks; the first is the default
  // Null sources (virtual microphones) by node name, described as "{name} microphone": what is
  // played into one (`ToneIntoSource`) is what a capture of it records.
  std::vector<std::string> sources{};
  bool pulse = false;  // also run pipewire-pulse
  bool start = true;   // false: the folders and the bus only, the server comes with `start`
};

class PipeWireServer {
public:
  explicit PipeWireServer(PipeWireOptions options = {}) : options_(std::move(options)) {
    char pattern[] = "/tmp/orvalune-pw-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("no folder for the PipeWire test server");
    root_ = pattern;
    runtime_ = root_ / "run";
    config_ = root_ / "config";
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    std::filesystem::create_directories(config_ / "pipewire" / "pipewire.conf.d");
    write_config();
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    // WirePlumber keeps the chosen default sink in its state folder: a private one, so no test
    // inherits another's choice (or the user's).
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address().c_str(), 1);
    ::unsetenv("PIPEWIRE_REMOTE");
    ::unsetenv("PULSE_SERVER");
    try {
      bus_.emplace(run_watched({"dbus-daemon", "--session", "--nofork", "--address=" + bus_address()}, "dbus"));
      wait_until([&] { return std::filesystem::exists(runtime_ / "bus"); }, "the session bus did not come up");
      if (options_.start) start();
    } catch (...) {
      end_all();  // a server that never came up leaves nothing behind either
      throw;
    }
  }
  ~PipeWireServer() { end_all(); }
  PipeWireServer(const PipeWireServer&) = delete;
  PipeWireServer& operator=(const PipeWireServer&) = delete;

  const std::filesystem::path& runtime_dir() const { return runtime_; }
  const std::filesystem::path& root() const { return root_; }
  const PipeWireOptions& options() const { return options_; }

  // Starts the server (again, after `stop` or `kill`) and waits until the session manager has
  // named the test's first sink the default. A session manager that comes up beside a server
  // still starting may end, or name nothing for long: it is started again, within a bounded wait.
  void start() {
    if (pipewire_) return;
    pipewire_.emplace(run_watched({"pipewire"}, "pipewire"));
    wait_until([&] { return std::filesystem::exists(runtime_ / "pipewire-0"); }, "pipewire did not come up");
    if (options_.pulse) pulse_.emplace(run_watched({"pipewire-pulse"}, "pipewire-pulse"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (true) {
      wireplumber_.emplace(run_watched({"wireplumber"}, "wireplumber"));
      if (names_default_sink(std::chrono::seconds(20))) break;
      end(wireplumber_);
      if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("wireplumber named no default sink");
    }
    if (options_.pulse)
      wait_until([&] { return std::filesystem::exists(runtime_ / "pulse" / "native"); }, "pipewire-pulse did not come up");
  }

  // Ends the server's programs, asking first.
  void stop() {
    end(pulse_);
    end(wireplumber_);
    end(pipewire_);
    std::error_code ignored;
    std::filesystem::remove(runtime_ / "pipewire-0", ignored);
    std::filesystem::remove(runtime_ / "pipewire-0.lock", ignored);
  }
  // Kills the server's programs at once (SIGKILL to their groups), as a crash would end them.
  void kill() {
    for (auto* child : {&pulse_, &wireplumber_, &pipewire_}) {
      if (!*child) continue;
      (void)(*child)->kill();
      (void)(*child)->wait();
      child->reset();
    }
    std::error_code ignored;
    std::filesystem::remove(runtime_ / "pipewire-0", ignored);
    std::filesystem::remove(runtime_ / "pipewire-0.lock", ignored);
  }

  // The default sink's node name as the "default" metadata says it; none when unset or unreadable.
  std::optional<std::string> default_sink() const {
    const std::string text = output_of({"pw-metadata", "-n", "default", "0", "default.audio.sink"});
    const auto at = text.find("{\"name\":\"");
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + 9;
    const auto end = text.find('"', start);
    if (end == std::string::npos) return std::nullopt;
    return text.substr(start, end - start);
  }
  // Names `sink` the default sink, as a user choosing it in their desktop's settings would.
  void set_default_sink(const std::string& sink) const {
    // WirePlumber follows the configured default with the default itself.
    const std::string value = "{\"name\":\"" + sink + "\"}";
    (void)output_of({"pw-metadata", "-n", "default", "0", "default.configured.audio.sink", value, "Spa:String:JSON"});
  }

  // What pw-dump says of the graph, as JSON text.
  std::string dump() const { return output_of({"pw-dump"}); }

  // A program's standard output (run with this server's environment), empty when it fails.
  std::string output_of(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {}) const {
    const auto out = root_ / ("out-" + std::to_string(++counter_));
    auto child = spawn_program(std::move(argv), with_own_folders(env), {.in = "/dev/null", .out = out.string(), .err = "/dev/null"});
    if (!child) return {};
    const auto ended = child->wait_for(std::chrono::seconds(20));
    if (!ended || !*ended) {
      (void)child->kill();
      (void)child->wait();
    }
    std::ifstream file(out, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    return text;
  }

  // Starts `argv` under a watcher in a group of its own, with this server's environment.
  Child run_watched(std::vector<std::string> argv, const std::string& log_name,
                                   const std::map<std::string, std::string>& env = {}) const {
    std::vector<std::string> watched{"sh", "-c", server_watcher, "watcher", std::to_string(::getpid())};
    watched.insert(watched.end(), argv.begin(), argv.end());
    const std::string log = (root_ / (log_name + ".log")).string();
    auto started = spawn_program(std::move(watched), with_own_folders(env), {.in = "/dev/null", .out = log, .err = log},
                                 native_engine::child_process::Group::own);
    if (!started) throw std::runtime_error(argv.front() + " does not start: " + started.error());
    return std::move(*started);
  }

  // The quantum the graph's driver ran its last cycles with, as PipeWire's profiler reports the
  // cycle's duration; none when the profiler saw no cycle within a second.
  std::optional<unsigned> quantum() const {
    const auto log = root_ / ("profile-" + std::to_string(++counter_) + ".log");
    // The profiler leaves plot files in its working folder: it works in the server's.
    auto child = spawn_program({"sh", "-c", "cd \"$1\" && exec pw-profiler -o \"$2\"", "profiler", root_.string(),
                                log.string()},
                               with_own_folders({}), {.in = "/dev/null", .out = "/dev/null", .err = "/dev/null"});
    if (!child) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::kill(child->id(), SIGINT);
    if (auto ended = child->wait_for(std::chrono::seconds(10)); !ended || !*ended) {
      (void)child->kill();
      (void)child->wait();
    }
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    // The fourth column is the cycle's duration in microseconds.
    std::istringstream fields(last);
    double column = 0, duration_us = 0;
    for (int i = 0; i < 4 && fields >> column; ++i) duration_us = column;
    if (duration_us <= 0) return std::nullopt;
    return static_cast<unsigned>(std::lround(duration_us * options_.rate / 1e6));
  }

  // What a JACK client needs to run on this server through PipeWire's JACK library.
  static std::map<std::string, std::string> jack_library_env() {
    std::string path = "/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack";
    if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old) path += std::string(":") + old;
    return {{"LD_LIBRARY_PATH", path}};
  }

  // Waits (generously: loaded machines) until `ready` holds.
  template <class Ready>
  static void wait_until(Ready ready, const char* failure, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= until) throw std::runtime_error(failure);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

private:
  // Waits, at most `limit`, until the session manager runs and the "default" metadata names the
  // test's first sink: which null sink WirePlumber takes first is its own choice, so the first is
  // made the default, as a user would choose it, until the metadata says so.
  bool names_default_sink(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto ended = wireplumber_->try_wait(); !ended || *ended) return false;
      const auto named = default_sink();
      if (named == options_.sinks.front()) return true;
      if (named) set_default_sink(options_.sinks.front());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void end_all() {
    stop();
    end(bus_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The server's folders and bus, whatever the test's environment says now: a test engine moves
  // XDG_CONFIG_HOME to user folders of its own, and a server started again after it would read
  // no configuration, and make no sinks, from there.
  std::map<std::string, std::string> with_own_folders(std::map<std::string, std::string> env) const {
    env.try_emplace("XDG_RUNTIME_DIR", runtime_.string());
    env.try_emplace("XDG_CONFIG_HOME", config_.string());
    env.try_emplace("XDG_STATE_HOME", (root_ / "state").string());
    env.try_emplace("DBUS_SESSION_BUS_ADDRESS", bus_address());
    return env;
  }

  std::string bus_address() const { return "unix:path=" + (runtime_ / "bus").string(); }

  void write_config() const {
    std::ofstream conf(config_ / "pipewire" / "pipewire.conf.d" / "10-orvalune-test.conf");
    conf << "context.properties = {\n"
         << "  default.clock.rate = " << options_.rate << "\n"
         << "  default.clock.allowed-rates = [ " << options_.rate << " ]\n"
         << "  default.clock.quantum = " << options_.quantum << "\n"
         << "  default.clock.min-quantum = 32\n"
         << "  default.clock.max-quantum = 2048\n"
         << "}\n"
         << "context.objects = [\n";
    for (const auto& sink : options_.sinks)
      conf << "  { factory = adapter args = { factory.name = support.null-audio-sink node.name = \"" << sink
           << "\" node.description = \"" << sink << "\" media.class = Audio/Sink audio.position = [ FL FR ]"
           << " priority.session = " << (options_.sinks.front() == sink ? 2000 : 1000) << " } }\n";
    for (const auto& source : options_.sources)
      conf << "  { factory = adapter args = { factory.name = support.null-audio-sink node.name = \"" << source
           << "\" node.description = \"" << source << " microphone\" media.class = Audio/Source/Virtual"
           << " audio.position = [ FL FR ] } }\n";
    conf << "]\n";
  }

  static void end(std::optional<Child>& child) {
    if (!child) return;
    ::kill(child->id(), SIGTERM);
    const auto ended = child->wait_for(std::chrono::seconds(10));  // the watcher gives it 5 s
    (void)child->kill();  // the group: whatever is left of it
    if (!ended || !*ended) (void)child->wait();
    child.reset();
  }

  PipeWireOptions options_;
  std::filesystem::path root_, runtime_, config_;
  std::optional<Child> bus_, pipewire_, wireplumber_, pulse_;
  mutable int counter_ = 0;
};

// A recording of a sink's monitor through pw-record (32-bit float, stereo, at `rate`), read as
// it grows. Ends the recorder when destroyed.
class MonitorRecording {
public:
  // `latency` is the recorder's node latency in frames: the graph runs at the smallest one asked,
  // and the recorder writes its file in its cycle, so a test that checks every sample asks for
  // as long a cycle as the output it records.
  // `Of::source` records a source node itself rather than a sink's monitor.
  enum class Of { monitor, source };
  MonitorRecording(const PipeWireServer& server, const std::string& sink, unsigned rate, unsigned latency = 256,
                   Of of = Of::monitor)
      : file_(server.root() / ("monitor-" + sink + "-" + std::to_string(++count()) + ".wav")), rate_(rate) {
    recorder_.emplace(server.run_watched({"pw-record", "--target", sink, "-P",
                                    of == Of::monitor ? "{ stream.capture.sink = true }" : "{ }", "--rate",
                                    std::to_string(rate), "--channels", "2", "--format", "f32", "--latency", std::to_string(latency),
                                    file_.string()},
                                   "pw-record-" + std::to_string(count())));
  }
  ~MonitorRecording() { stop(); }
  MonitorRecording(const MonitorRecording&) = delete;
  MonitorRecording& operator=(const MonitorRecording&) = delete;

  void stop() {
    if (!recorder_) return;
    ::kill(recorder_->id(), SIGTERM);
    (void)recorder_->wait_for(std::chrono::seconds(10));
    (void)recorder_->kill();
    recorder_.reset();
  }

  // The left channel recorded so far (the data chunk read up to the end of the file, whatever
  // the header says: the recorder writes sizes only when it ends).
  std::vector<float> left() const {
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
      std::uint32_t size = 0;
      std::memcpy(&size, bytes.data() + at + 4, 4);
      if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
        at += 8;
        break;
      }
      at += 8 + size + (size & 1);
    }
    std::vector<float> samples;
    for (; at + 8 <= bytes.size(); at += 8) {
      float sample;
      std::memcpy(&sample, bytes.data() + at, 4);
      samples.push_back(sample);
    }
    return samples;
  }
  unsigned rate() const { return rate_; }
  const std::filesystem::path& file() const { return file_; }

private:
  static int& count() {
    static int n = 0;
    return n;
  }
  std::filesystem::path file_;
  unsigned rate_;
  std::optional<Child> recorder_;
};

// A sine of `hz` at 0.25 on both channels played into the null source `source` by pw-cat, from a
// 16-bit WAV it writes first, for `seconds`. The session manager links players to sinks only, so
// the player starts unlinked and its ports are linked to the source's inputs by hand.
class ToneIntoSource {
public:
  ToneIntoSource(const PipeWireServer& server, const std::string& source, double hz, unsigned seconds = 60,
                 unsigned rate = 48000)
      : file_(server.root() / ("tone-" + source + ".wav")) {
    write_tone(hz, seconds, rate);
    const std::string node = "orvalune-test-tone-" + source;
    player_.emplace(server.run_watched({"pw-cat", "-p", "--target", "0", "-P", "{ node.name = " + node + " }",
                                        "--latency", "1024", file_.string()},
                                       "pw-cat-" + source));
    PipeWireServer::wait_until([&] {
      bool linked = true;
      for (const std::string side : {"FL", "FR"}) {
        const std::string from = node + ":output_" + side, to = source + ":input_" + side;
        (void)server.output_of({"pw-link", from, to});  // fails while the player's node is not there yet
        linked = linked && server.output_of({"pw-link", "-l"}).find(from + "\n  |-> " + to) != std::string::npos;
      }
      return linked;
    }, "the tone could not be linked to its source");
  }
  ~ToneIntoSource() {
    ::kill(player_->id(), SIGTERM);
    (void)player_->wait_for(std::chrono::seconds(10));
    (void)player_->kill();
  }
  ToneIntoSource(const ToneIntoSource&) = delete;
  ToneIntoSource& operator=(const ToneIntoSource&) = delete;

private:
  void write_tone(double hz, unsigned seconds, unsigned rate) const {
    const std::uint32_t frames = seconds * rate, data = frames * 4;
    std::ofstream out(file_, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(data);
    for (std::uint32_t i = 0; i < frames; ++i) {
      const auto sample = static_cast<std::int16_t>(std::lround(8192.0 * std::sin(2 * M_PI * hz * i / rate)));
      u16(static_cast<std::uint16_t>(sample));
      u16(static_cast<std::uint16_t>(sample));
    }
  }

  std::filesystem::path file_;
  std::optional<Child> player_;
};

}  // namespace test_support
