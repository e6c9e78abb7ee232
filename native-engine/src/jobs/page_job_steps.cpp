/*
 * Carries a page job from its first progress report to its settled outcome. A caller runs
 * begin_page_job first, because open_page_job dereferences the render URL it checks; it then reads
 * the session's messages, and whatever Ending it reaches goes to settle. A progress post that
 * fails lets the job go on, while a gone answer is passed back as the reason to stop.
 */
#include "jobs/page_job_steps.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/paths.hpp"
#include "jobs/browser.hpp"

namespace native_engine::video {

jobs::JobOutcome settle(jobs::JobReporter& reporter, Ending ending) {
  if (auto* failure = std::get_if<Failure>(&ending)) return jobs::failed(reporter, std::move(failure->text));
  return std::get<jobs::JobOutcome>(std::move(ending));
}

std::optional<Ending> begin_page_job(jobs::JobReporter& reporter, const jobs::JobTicket& ticket) {
  if (const auto first = reporter.progress(2); first && *first) return Ending{jobs::JobOutcome{jobs::JobOutcome::Stopped{}}};
  if (!ticket.render_url) return Ending{Failure{"the job has no render page"}};
  return std::nullopt;
}

std::expected<PageSession, Failure> open_page_job(const jobs::JobTicket& ticket, std::string_view folder_name,
                                                  std::string_view no_browser, const SessionLimits& limits,
                                                  std::optional<TempDir>& folder) {
  const auto browser = chrome_path();
  if (!browser) return std::unexpected(Failure{std::string(no_browser)});
  auto made = TempDir::make(folder_name);
  if (!made) return std::unexpected(Failure{std::move(made.error())});
  // The caller's folder takes ownership before the browser starts, so even a failed open leaves
  // the folder in place until the browser that has its profile there is gone.
  folder.emplace(std::move(*made));
  auto session = PageSession::open(*browser, *ticket.render_url, folder->path(), limits);
  if (!session) return std::unexpected(Failure{std::move(session.error())});
  return std::move(*session);
}

bool RisingProgress::gone_at(jobs::JobReporter& reporter, float percent) {
  // The negated test also drops a NaN percent and leaves last_ as it was. Page percents 0, 2 and 3
  // become 5, 6.7 and 7.55: the first and third are posted, the second is skipped.
  if (!(percent - last_ >= 2)) return false;
  last_ = percent;
  const auto posted = reporter.progress(percent);
  return posted && *posted;
}

bool RisingProgress::gone_at_message(jobs::JobReporter& reporter, wire::Value message) {
  const auto percent = static_cast<float>(number_member(message, "progress").value_or(0));
  return gone_at(reporter, page_progress(percent / 100.0f));
}

float page_progress(float fraction) noexcept { return 5.0f + 85.0f * std::clamp(fraction, 0.0f, 1.0f); }

std::expected<void, std::string> write_page_file(const std::filesystem::path& file, std::string_view bytes) {
  return paths::replace_file(file, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace native_engine::video
