/*
 * Forwards notes at once but measures progress against the last attempted post, whose value and
 * moment are kept here.
 */
#include "jobs/separate_pacer.hpp"

namespace native_engine::separate {

Pacer::Pacer(jobs::JobReporter& reporter, float last, Clock now)
    : reporter_(reporter), now_(std::move(now)), since_(now_()), last_(last) {}

void Pacer::report(float progress, std::optional<std::string_view> note) {
  if (note) reporter_.note(*note);
  const auto now = now_();
  const bool risen = progress - last_ >= 1;
  const bool waited = std::chrono::floor<std::chrono::seconds>(now - since_) >= std::chrono::seconds(30);
  if (!risen && !waited) return;
  // Stored before posting, so a failed post also waits for another point or another 30 s.
  last_ = progress;
  since_ = now;
  if (const auto posted = reporter_.progress(progress); posted && *posted) gone_ = true;
}

}  // namespace native_engine::separate
