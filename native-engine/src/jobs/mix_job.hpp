// mix_job: the engine's own mix of the page's project into one stereo 24-bit WAV file, handed to
// the site. `run_mix` renders a copy of the project with the offline mix-down (never the live
// player), reports progress roughly once per rendered second by `MixProgress`'s rule, writes the
// WAV to a temporary file and delivers it (upload, then finish).
//
// Threads: the job's own thread of the blocking pool, which `run_mix` blocks for the whole
// mix-down, upload and finish. The input is the job's own copy; several mixes may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "jobs/jobs.hpp"
#include "jobs/reporter.hpp"
#include "media/media.hpp"
#include "project/document/project.hpp"
#include "project/player/render.hpp"

namespace keldra {
class SoundFont;
}

namespace native_engine::jobs {

// What the job's driver gathers when it picks the mix.
struct MixInput {
  std::optional<project::ProjectSpec> project;  // none: the engine held no project
  std::shared_ptr<const keldra::SoundFont> font;
  std::uint32_t rate = 48000;
  std::shared_ptr<const media::MediaLibrary> media;  // the clips the project plays
  render::MixRange range;
  std::size_t memory = media::default_memory_budget();  // the bytes the mix's player may hold
};

// The progress rule of the mix-down: a fraction f becomes p = 100 f (within 0..100), reported as
// max(p, 2) only when p is at least 5 above the last percent reported this way; a gone answer
// stops the mix-down at the next call. A failed post is ignored.
class MixProgress {
public:
  explicit MixProgress(JobReporter& reporter) : reporter_(reporter) {}

  // Answers whether the mix-down goes on.
  bool operator()(float fraction);

private:
  JobReporter& reporter_;
  float last_posted_ = 0;
  bool gone_ = false;
};

// Runs the mix job: done, stopped (the site said the job is gone) or failed after the failure was
// posted ("the Orvalune app has no project to mix", "the mix could not be written to disk ({})",
// and those of `deliver`). The temporary file is gone when it returns.
JobOutcome run_mix(JobReporter& reporter, const MixInput& input);

}  // namespace native_engine::jobs
