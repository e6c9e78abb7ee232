// browser: the headless Chrome or Edge that draws a render page. `chrome_path` finds it,
// `browser_args` is its whole command line, and `Browser` holds the running process, which leads a
// process group of its own so that it and every helper process it starts end together.
//
// Threads: the job's own thread; a `Browser` belongs to the job that started it. Starting and
// ending block (the end waits for the process).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/child_process.hpp"

namespace native_engine::video {

// "ORVALUNE_CHROME" when it is set (the answer only when something exists there: no search
// follows), else the first of the usual install paths of Chrome, Chromium and Edge that exists.
// Looks at the disk on each call.
std::optional<std::filesystem::path> chrome_path();

// The browser's arguments, in order, for the page URL (with its "ws" parameter already added) and
// the profile folder. "--ignore-certificate-errors" only for a local development URL. Pure.
std::vector<std::string> browser_args(std::string_view page_url, const std::filesystem::path& profile);

// The running browser. Dropping it kills its whole process group and waits for the browser; errors
// of both steps are ignored.
class Browser {
public:
  // Starts `program` with no standard streams; the system's text when it does not start.
  static std::expected<Browser, std::string> start(const std::filesystem::path& program, std::vector<std::string> args);

  Browser(Browser&& other) noexcept : child_(std::exchange(other.child_, std::nullopt)) {}
  Browser& operator=(Browser&&) = delete;
  ~Browser();

  // Whether the browser has exited; a failed question counts as still running. Never waits.
  bool exited();
  // The group's id (the browser's process id); for tests that look for what it left behind.
  pid_t group() const noexcept { return child_ ? child_->id() : -1; }

private:
  explicit Browser(child_process::Child child) : child_(std::move(child)) {}
  std::optional<child_process::Child> child_;
};

}  // namespace native_engine::video
