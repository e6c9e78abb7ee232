// Test support for sound and MIDI over JACK: `JackServer` runs a private dummy JACK server (real
// callbacks without a sound card) under a unique name that is also set as JACK_DEFAULT_SERVER so
// the engine's device layers find it; `JackProbe` is a plain JACK client
// with two audio inputs that record what they are connected to and two audio outputs that play a
// signal, so a test can hear what the engine plays and feed what it records.
#pragma once

#include <jack/jack.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "device/jack_socket.hpp"

namespace test_support {

class JackServer {
public:
  // `client_timeout_ms`: how long the server waits for a client's cycle before it drops the
  // client (jackd -t); 0 leaves jackd's own default. `driver_args` go to the dummy driver after the
  // rate and period ("-C", "0": no capture ports).
  explicit JackServer(unsigned sample_rate = 48000, unsigned period = 256, unsigned client_timeout_ms = 0,
                      std::vector<std::string> driver_args = {})
      : name_("orvalune-test-" + std::to_string(::getpid()) + "-" + std::to_string(next_id()++)),
        sample_rate_(sample_rate), period_(period), client_timeout_ms_(client_timeout_ms),
        driver_args_(std::move(driver_args)) {
    start();
  }
  // The server is left to end after this process: the engine's threads (the MIDI hub's listing,
  // the audio host's streams) use JACK until the process is gone, and a server that went first
  // pulls its shared memory from under them. Tests that take the server away call `stop`.
  ~JackServer() = default;
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  const std::string& name() const { return name_; }

  // Starts the server (again, after `stop`) and waits until it takes clients.
  void start() {
    if (watcher_) return;
    ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    const std::string rate = std::to_string(sample_rate_), period = std::to_string(period_);
    std::vector<std::string> command{"sh", "-c", server_watcher, "watcher", std::to_string(::getpid()), "jackd", "--no-realtime",
                                     "-n", name_};
    if (client_timeout_ms_ != 0) command.insert(command.end(), {"-t", std::to_string(client_timeout_ms_)});
    command.insert(command.end(), {"-d", "dummy", "-r", rate, "-p", period});
    command.insert(command.end(), driver_args_.begin(), driver_args_.end());
    auto started = spawn_program(std::move(command), {}, {.in = {}, .out = "/dev/null", .err = "/dev/null"});
    if (!started) throw std::runtime_error("jackd does not start: " + started.error());
    watcher_.emplace(std::move(*started));
    // Ready when a client can open without starting a server of its own (generous: slow machines).
    // A client is tried only once the server answers on its socket, and each try has a name of its
    // own: a try that reached a server still setting itself up can leave its name taken there.
    for (int attempt = 0; attempt < 600; ++attempt) {
      if (native_engine::jack_socket::server_run(name_)) {
        jack_status_t status;
        const std::string probe = "probe-ready-" + std::to_string(attempt);
        if (jack_client_t* client = jack_client_open(probe.c_str(), JackNoStartServer, &status)) {
          jack_client_close(client);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    throw std::runtime_error("jackd did not come up");
  }

  // Ends the server through its watcher and waits for both.
  void stop() {
    if (!watcher_) return;
    ::kill(watcher_->id(), SIGTERM);
    const auto ended = watcher_->wait_for(std::chrono::seconds(10));  // the watcher gives the server 5 s
    if (!ended || !*ended) {
      (void)watcher_->kill();
      (void)watcher_->wait();
    }
    watcher_.reset();
    // A watcher that was killed leaves its server to its own killer: a start meanwhile would reach
    // the server that is going away.
    for (int attempt = 0; attempt < 200 && native_engine::jack_socket::server_run(name_); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Stalls the server as a loaded desktop does: it is stopped (SIGSTOP) for `how_long` and then
  // continued. False when the server's process is not found.
  bool stall(std::chrono::milliseconds how_long) {
    const pid_t server = server_pid();
    if (server <= 0 || ::kill(server, SIGSTOP) != 0) return false;
    std::this_thread::sleep_for(how_long);
    return ::kill(server, SIGCONT) == 0;
  }

  // Kills the server itself with SIGKILL, as a crash would: its socket file and shared memory stay
  // behind. Its watcher then ends by itself.
  void kill_hard() {
    if (!watcher_) return;
    if (const pid_t server = server_pid(); server > 0) ::kill(server, SIGKILL);
    const auto ended = watcher_->wait_for(std::chrono::seconds(10));
    if (!ended || !*ended) {
      (void)watcher_->kill();
      (void)watcher_->wait();
    }
    watcher_.reset();
  }

private:
  // The jackd process: the watcher's one child.
  pid_t server_pid() const {
    if (!watcher_) return -1;
    const std::string base = "/proc/" + std::to_string(watcher_->id()) + "/task/";
    for (const auto& task : std::filesystem::directory_iterator(base)) {
      std::ifstream children(task.path() / "children");
      pid_t child = -1;
      while (children >> child) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "jackd") return child;
      }
    }
    return -1;
  }

  static std::atomic<int>& next_id() {
    static std::atomic<int> id{0};
    return id;
  }
  std::string name_;
  unsigned sample_rate_, period_, client_timeout_ms_;
  std::vector<std::string> driver_args_;
  std::optional<Child> watcher_;
};

// The loudest of `samples` (what a probe recorded), 0 for none.
inline float loudest(const std::vector<float>& samples) {
  float peak = 0.0f;
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  return peak;
}

// A JACK client with inputs "in_1"/"in_2" (recorded) and outputs "out_1"/"out_2" (played from a
// generator). Recording keeps at most `max_frames` frames per channel.
class JackProbe {
public:
  explicit JackProbe(const std::string& name = "probe", std::size_t max_frames = 48000 * 20) : max_frames_(max_frames) {
    jack_status_t status;
    client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (!client_) throw std::runtime_error("the probe cannot reach the JACK server");
    for (int i = 0; i < 2; ++i) {
      in_[i] = jack_port_register(client_, ("in_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                  JackPortIsInput, 0);
      out_[i] = jack_port_register(client_, ("out_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                   JackPortIsOutput, 0);
      recorded_[i].reserve(max_frames_);
    }
    jack_set_process_callback(client_, &JackProbe::process, this);
    jack_activate(client_);
  }
  ~JackProbe() {
    if (client_) {
      jack_deactivate(client_);
      jack_client_close(client_);
    }
  }
  JackProbe(const JackProbe&) = delete;
  JackProbe& operator=(const JackProbe&) = delete;

  std::string port_name(const char* short_name) const {
    return std::string(jack_get_client_name(client_)) + ":" + short_name;
  }

  // Connects every audio output port whose name contains `client_part` to in_1/in_2 in turn.
  int listen_to(const std::string& client_part) {
    return connect_matching(client_part, JackPortIsOutput, /*from_them=*/true);
  }
  // Connects out_1/out_2 to every audio input port whose name contains `client_part`.
  int play_into(const std::string& client_part) {
    return connect_matching(client_part, JackPortIsInput, /*from_them=*/false);
  }

  // What the outputs play: the generator gets the running frame index, gives one sample.
  void set_signal(std::function<float(std::uint64_t)> generator) {
    std::lock_guard guard(lock_);
    generator_ = std::move(generator);
  }

  // A copy of what in_1 (channel 0) or in_2 (channel 1) recorded so far, and a reset.
  std::vector<float> recorded(int channel) {
    std::lock_guard guard(lock_);
    return recorded_[channel];
  }
  void clear() {
    std::lock_guard guard(lock_);
    recorded_[0].clear();
    recorded_[1].clear();
  }

  // Waits until the recording holds `frames` frames, for at most `limit`.
  bool wait_for_frames(std::size_t frames, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard guard(lock_);
        if (recorded_[0].size() >= frames) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  jack_client_t* client() const { return client_; }

private:
  int connect_matching(const std::string& client_part, unsigned long flags, bool from_them) {
    const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
    int connected = 0;
    for (const char** port = ports; port && *port; ++port) {
      const std::string name = *port;
      if (name.find(client_part) == std::string::npos || name.starts_with(jack_get_client_name(client_))) continue;
      jack_port_t* mine = from_them ? in_[connected % 2] : out_[connected % 2];
      const int result = from_them ? jack_connect(client_, name.c_str(), jack_port_name(mine))
                                   : jack_connect(client_, jack_port_name(mine), name.c_str());
      if (result == 0 || result == EEXIST) ++connected;
    }
    if (ports) jack_free(ports);
    return connected;
  }

  // The probe is test code: a lock here is fine, the engine's own callbacks never take one.
  static int process(jack_nframes_t frames, void* self_pointer) {
    auto& self = *static_cast<JackProbe*>(self_pointer);
    std::lock_guard guard(self.lock_);
    for (int i = 0; i < 2; ++i) {
      const auto* in = static_cast<const float*>(jack_port_get_buffer(self.in_[i], frames));
      auto& target = self.recorded_[i];
      for (jack_nframes_t f = 0; f < frames && target.size() < self.max_frames_; ++f) target.push_back(in[f]);
      auto* out = static_cast<float*>(jack_port_get_buffer(self.out_[i], frames));
      for (jack_nframes_t f = 0; f < frames; ++f)
        out[f] = self.generator_ ? self.generator_(self.frame_ + f) : 0.0f;
    }
    self.frame_ += frames;
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* in_[2]{};
  jack_port_t* out_[2]{};
  std::size_t max_frames_;
  std::mutex lock_;  // guards recorded_, generator_ and frame_
  std::vector<float> recorded_[2];
  std::function<float(std::uint64_t)> generator_;
  std::uint64_t frame_ = 0;
};

}  // namespace test_support
