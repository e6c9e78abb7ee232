// An engine started for one test, the way the program starts it, with the user's folders pointed
// at a fresh temporary place, the virtual keyboard port off (unless asked) and no separation tool, so that what
// the engine shows does not depend on the machine. The engine's threads outlive the object (the
// engine has no orderly stop); each test case runs in a process of its own.
#pragma once

#include "support/eventually.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "server/server.hpp"
#include "scoped_env.hpp"
#include "support/served_requests.hpp"

namespace test_support {

struct EngineOptions {
  std::uint16_t port = 0;
  std::optional<std::string> frames{};        // "ORVALUNE_ENGINE_FRAMES"
  std::optional<std::string> dev_origins{};   // the "dev-origins" file
  std::optional<std::string> virtual_midi = "0";  // "ORVALUNE_ENGINE_VIRTUAL_MIDI"
  // Files written below the local data folder before the engine starts (path, content).
  std::vector<std::pair<std::filesystem::path, std::string>> data_files{};
  // Where separation jobs download from; the download host when none.
  std::optional<native_engine::separate::DownloadSettings> separation_downloads{};
  // Told between each project build and its hand-over.
  std::shared_ptr<native_engine::server::BuildWatch> build_watch{};
};

// The origin test pages open from unless told otherwise, and engine options that allow it as a
// local development origin.
inline const std::string local_dev_origin = "http://localhost:5173";
inline EngineOptions local_dev(EngineOptions options = {}) {
  options.dev_origins = local_dev_origin + "\n";
  return options;
}

class TestEngine {
public:
  explicit TestEngine(EngineOptions options = {})
      : files_before_start_(folders_, options.dev_origins, options.data_files),
        port_("ORVALUNE_ENGINE_PORT", std::to_string(options.port)),
        frames_("ORVALUNE_ENGINE_FRAMES", std::move(options.frames)),
        keyboard_("ORVALUNE_ENGINE_VIRTUAL_MIDI", std::move(options.virtual_midi)),
        tool_("ORVALUNE_ML_BIN", (folders_.config() / "no-such-tool").string()),
        origins_("ORVALUNE_ENGINE_ORIGINS", std::nullopt),
        config_(config_from_env(std::move(options.separation_downloads))),
        engine_(std::make_unique<native_engine::engine::Engine>(
            native_engine::engine::Engine::start(config_, {.build = options.build_watch, .host_requests = served_}))),
        shared_(engine_->shared) {}

  const TempUserFolders& folders() const { return folders_; }
  const native_engine::engine::EngineConfig& config() const { return config_; }
  native_engine::server::Shared& shared() { return *shared_; }
  // What this engine's audio host has served so far, in order.
  std::vector<native_engine::audio::HostRequest> requests_served() { return served_->all(); }
  std::shared_ptr<native_engine::server::Shared> shared_ptr() { return shared_; }
  // The started engine, for a test that serves it; empty once taken.
  std::unique_ptr<native_engine::engine::Engine> take_engine() { return std::move(engine_); }

  // Waits until the start-up threads are done: the first output request was served and the
  // plug-in scan stored its list (each moves the hello generation once).
  bool settled() {
    return eventually([&] { return shared_->pages.hello_generation->load() >= 2; });
  }

private:
  static native_engine::engine::EngineConfig config_from_env(
      std::optional<native_engine::separate::DownloadSettings> separation_downloads) {
    auto config = native_engine::engine::EngineConfig::from_env();
    if (separation_downloads) config.separation_downloads = std::move(*separation_downloads);
    return config;
  }

  struct FilesBeforeStart {
    FilesBeforeStart(const TempUserFolders& folders, const std::optional<std::string>& text,
               const std::vector<std::pair<std::filesystem::path, std::string>>& data_files) {
      if (text) folders.write_preference("dev-origins", *text);
      for (const auto& [path, content] : data_files) folders.write_data(path, content);
    }
  };
  TempUserFolders folders_;
  FilesBeforeStart files_before_start_;
  ScopedEnv port_, frames_, keyboard_, tool_, origins_;
  native_engine::engine::EngineConfig config_;
  std::shared_ptr<ServedRequests> served_ = std::make_shared<ServedRequests>();
  std::unique_ptr<native_engine::engine::Engine> engine_;
  std::shared_ptr<native_engine::server::Shared> shared_;
};

}  // namespace test_support
