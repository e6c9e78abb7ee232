// separate_pacer: `Pacer`, the throttle through which the separation job reports: every note goes
// to the reporter, but progress is posted only when it rose by a whole point or when 30 s passed
// since the last post (then also a value that did not rise, so a silent tool still shows it is
// alive). It remembers whether the site answered that the job is gone.
//
// Threads: the job's own thread, for the length of one job. Each post blocks on its request.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "jobs/reporter.hpp"

namespace native_engine::separate {

class Pacer {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `last` is the value already posted, and now (by `now`) the moment it was posted. The reporter
  // must outlive the pacer.
  Pacer(jobs::JobReporter& reporter, float last, Clock now = [] { return std::chrono::steady_clock::now(); });

  // Passes the note on, then posts `progress` when it is at least 1 above the last value posted or
  // when 30 whole seconds have passed since that post. A gone answer sets `gone`; a failed post
  // is dropped.
  void report(float progress, std::optional<std::string_view> note = std::nullopt);

  float last() const noexcept { return last_; }
  bool gone() const noexcept { return gone_; }
  jobs::JobReporter& reporter() noexcept { return reporter_; }

private:
  jobs::JobReporter& reporter_;
  Clock now_;
  std::chrono::steady_clock::time_point since_;
  float last_;
  bool gone_ = false;
};

}  // namespace native_engine::separate
