// The program `orvalune-app` started by a test: on a free port, with the user's folders in
// a temporary place and the local development origin http://localhost:5173 allowed. Tests that
// need it skip when ORVALUNE_APP does not name the program (scripts/test sets it).
#pragma once

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "child_process.hpp"
#include "scoped_env.hpp"
#include "test_engine.hpp"

namespace test_support {

// A port that is free now, below the system's range for outgoing connections: the program binds
// it a moment later, and a port of that range can meanwhile go to any connection a test beside
// this one makes. Picked at random, so tests that run side by side seldom try the same one.
inline std::uint16_t free_port() {
  unsigned outgoing_from = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> outgoing_from;
  const unsigned lowest = 10000, highest = std::max(lowest + 1000, outgoing_from) - 1;
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<unsigned> port(lowest, highest);
  boost::asio::io_context context;
  for (int attempt = 0; attempt < 200; ++attempt) {
    boost::asio::ip::tcp::acceptor probe(context);
    boost::system::error_code error;
    probe.open(boost::asio::ip::tcp::v4(), error);
    if (!error) probe.bind({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port(pick))}, error);
    if (!error) return probe.local_endpoint().port();
  }
  boost::asio::ip::tcp::acceptor probe(context, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

inline bool accepts_connections(std::uint16_t port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, error);
  return !error;
}

// The names of a process's threads, as the system shows them.
inline std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// The program's path, or null when the tests run without it.
inline const char* app_program() { return std::getenv("ORVALUNE_APP"); }

#define SKIP_WITHOUT_APP()                                                                          \
  if (!test_support::app_program())                                                                 \
  GTEST_SKIP() << "ORVALUNE_APP is not set (scripts/test sets it to build/bin/orvalune-app)"

// The environment the program starts with: its port and folders (its runtime folder too, so that
// programs of tests running side by side are separate instances), the virtual keyboard port off,
// and its web views without Chromium's sandbox, which refuses to run as root.
// `extra` adds or replaces entries (the test's own environment, JACK_DEFAULT_SERVER included,
// is passed on).
inline std::map<std::string, std::string> app_environment(std::uint16_t port, const TempUserFolders& folders,
                                                          const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> env = {{"ORVALUNE_ENGINE_PORT", std::to_string(port)},
                                            {"ORVALUNE_ENGINE_VIRTUAL_MIDI", "0"},
                                            {"XDG_CONFIG_HOME", folders.config().string()},
                                            {"XDG_DATA_HOME", folders.data().string()},
                                            {"XDG_CACHE_HOME", folders.cache().string()},
                                            {"XDG_RUNTIME_DIR", folders.runtime().string()},
                                            {"QTWEBENGINE_DISABLE_SANDBOX", "1"}};
  for (const auto& [key, value] : extra) env[key] = value;
  // On an X display libxkbcommon-x11 copies the keymap's names with strndup from reply buffers that
  // end without a NUL, which AddressSanitizer's strict string checks report as an overflow in the
  // system library; the program's own code is still checked with them off, and every other
  // sanitizer check stays on.
  const auto inherited = [&](const char* name) -> std::string {
    if (auto at = env.find(name); at != env.end()) return at->second;
    const char* value = std::getenv(name);
    return value ? value : "";
  };
  if (!inherited("DISPLAY").empty() && inherited("QT_QPA_PLATFORM") != "offscreen")
    env["ASAN_OPTIONS"] = inherited("ASAN_OPTIONS") + ":strict_string_checks=0";
  return env;
}

// Started by the constructor; `listening` once it accepts connections.
struct RunningApp {
  explicit RunningApp(const std::map<std::string, std::string>& extra_env = {}, std::uint16_t chosen_port = free_port())
      : port(chosen_port) {
    folders.write_preference("dev-origins", local_dev_origin + "\n");
    process.emplace(app_program(), app_environment(port, folders, extra_env), folders.data().parent_path(), "app");
    // The program with its web engine can take long to start on a busy machine; the wait ends as
    // soon as it listens or ends.
    listening = process->started() &&
                eventually([&] { return accepts_connections(port) || !process->running(); }, std::chrono::seconds(120)) &&
                process->running();
  }
  TempUserFolders folders;
  std::uint16_t port;
  std::optional<ChildProcess> process;
  bool listening = false;
};

// How many times `part` stands in `text` (a line in what the program printed).
inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The line the program prints once its output plays on the test's JACK server (48 kHz, 256 frames).
inline const std::string opened_output_line = "[audio] system · 48000 Hz · 256 frames · JACK\n";

// The program listens and has opened its output; what it printed when not.
inline testing::AssertionResult playing(RunningApp& running,
                                        std::chrono::seconds patience = std::chrono::seconds(40)) {
  if (!running.listening) return testing::AssertionFailure() << running.process->err();
  if (!eventually([&] { return running.process->out().contains(opened_output_line); }, patience))
    return testing::AssertionFailure() << running.process->out() << running.process->err();
  return testing::AssertionSuccess();
}

}  // namespace test_support
