#include "jobs/browser.hpp"

#include <system_error>

#include "base/text.hpp"
#include "config/origins.hpp"

namespace native_engine::video {
namespace {

// Where Chrome, Chromium and Edge install themselves here, in the order they are preferred.
constexpr const char* install_paths[] = {
    "/usr/bin/google-chrome-stable", "/usr/bin/google-chrome",        "/usr/bin/chromium",
    "/usr/bin/chromium-browser",     "/usr/bin/microsoft-edge-stable", "/usr/bin/microsoft-edge",
};

bool something_at(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

}  // namespace

std::optional<std::filesystem::path> chrome_path() {
  if (auto named = text::env_text("ORVALUNE_CHROME")) {
    if (something_at(*named)) return std::filesystem::path(*named);
    return std::nullopt;
  }
  for (const char* candidate : install_paths)
    if (something_at(candidate)) return std::filesystem::path(candidate);
  return std::nullopt;
}

std::vector<std::string> browser_args(std::string_view page_url, const std::filesystem::path& profile) {
  std::vector<std::string> args = {
      "--headless=new",
      "--user-data-dir=" + profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      // WebGPU on any graphics processor.
      "--enable-unsafe-webgpu",
      "--ignore-gpu-blocklist",
      // Sound without a user gesture, muted.
      "--autoplay-policy=no-user-gesture-required",
      "--mute-audio",
      // Full speed for a page that nobody sees.
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
      // The page connects back to the loopback without the local-network checks.
      "--disable-features=LocalNetworkAccessChecks,LocalNetworkAccessChecksWebSockets",
  };
  // A local development site serves a certificate of its own.
  if (engine::is_local_dev_url(page_url)) args.emplace_back("--ignore-certificate-errors");
  args.emplace_back(page_url);
  return args;
}

std::expected<Browser, std::string> Browser::start(const std::filesystem::path& program, std::vector<std::string> args) {
  auto child = child_process::Child::start({
      .program = program,
      .args = std::move(args),
      .in = child_process::Stream::null,
      .out = child_process::Stream::null,
      .err = child_process::Stream::null,
      .group = child_process::Group::own,
  });
  if (!child) return std::unexpected(std::move(child.error()));
  return Browser(std::move(*child));
}

Browser::~Browser() {
  if (!child_) return;  // moved from
  (void)child_->kill();
  (void)child_->wait();
}

bool Browser::exited() {
  auto ended = child_->try_wait();
  return ended && *ended;
}

}  // namespace native_engine::video
