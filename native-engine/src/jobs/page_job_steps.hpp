// page_job_steps: what the render, page-mix and page-stems jobs do alike: the common start (first
// progress, the render page, the browser, the folder, the session), the rule that reports progress
// only on a rise of 2 points, and the order of a job's end, in which a failure is posted only
// after the session (and with it the browser) has gone and before the folder is removed.
//
// Threads: the job's own thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "jobs/jobs.hpp"
#include "jobs/temp_file.hpp"
#include "jobs/page_session.hpp"
#include "jobs/reporter.hpp"

namespace native_engine::video {

using jobs::TempDir;

// A failure found by a job that is not posted yet.
struct Failure {
  std::string text;
};
// How a job's steps end: an outcome already settled with the site (done, stopped, or a failure
// that `deliver` posted), or a failure still to post.
using Ending = std::variant<jobs::JobOutcome, Failure>;

// Posts an unposted failure; answers the outcome.
jobs::JobOutcome settle(jobs::JobReporter& reporter, Ending ending);

// Step 1 and 2: progress 2 (gone: stopped; a failed post is ignored), then the render page's
// presence. None when the job goes on.
std::optional<Ending> begin_page_job(jobs::JobReporter& reporter, const jobs::JobTicket& ticket);

// Steps 4 to 6: the browser (`no_browser` when there is none), the job's folder (`folder` holds it
// from then on, so that the caller removes it last) and the session on the render page.
std::expected<PageSession, Failure> open_page_job(const jobs::JobTicket& ticket, std::string_view folder_name,
                                                  std::string_view no_browser, const SessionLimits& limits,
                                                  std::optional<TempDir>& folder);

// Reports a progress only when it is at least 2 above the last one reported, and remembers it
// even when the post fails. The last one starts at 0.
class RisingProgress {
public:
  // True when the site answered that the job is gone.
  bool gone_at(jobs::JobReporter& reporter, float percent);
  // A page job's "progress" message: its "progress" p (0 when absent or not a number) as
  // `page_progress` of p / 100.
  bool gone_at_message(jobs::JobReporter& reporter, wire::Value message);

private:
  float last_ = 0;
};

// 5 + 85 × fraction (held between 0 and 1), in 32-bit floating point.
float page_progress(float fraction) noexcept;

// Writes the bytes as the whole file (replacing one there); the system's text on failure.
std::expected<void, std::string> write_page_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace native_engine::video
