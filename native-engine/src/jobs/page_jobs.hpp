// page_jobs: the three jobs whose work a render page of the site does in a headless browser while
// the engine collects what it sends: the video render (`run_render`, kind "render": pictures and
// an optional mix piped into the encoder, the MP4 delivered), the page mix (`run_page_mix`, a
// "mix" ticket with a render page: the page's WAV delivered) and the page stems (`run_page_stems`,
// kind "stems": one WAV per lane, each uploaded as it comes).
//
// Threads: each runner holds the calling thread (one of the engine's blocking pool) for its whole
// job. A job shares nothing with others but the reporter's board and the temporary-name counter;
// whatever way it ends, no browser or encoder of it is left running and its folder is removed.
#pragma once

#include <string>

#include "jobs/jobs.hpp"
#include "jobs/page_session.hpp"
#include "jobs/reporter.hpp"
#include "jobs/video_encoder.hpp"

namespace native_engine::video {

// What the product fixes and tests shorten or point elsewhere.
struct PageJobSettings {
  SessionLimits session;
  std::string encoder_manifest = encoder_manifest_url();
};

// Each answers done, stopped (the site said the job is gone) or failed, the failure posted first.
jobs::JobOutcome run_render(jobs::JobReporter& reporter, const jobs::JobTicket& ticket,
                            const PageJobSettings& settings = {});
jobs::JobOutcome run_page_mix(jobs::JobReporter& reporter, const jobs::JobTicket& ticket,
                              const PageJobSettings& settings = {});
jobs::JobOutcome run_page_stems(jobs::JobReporter& reporter, const jobs::JobTicket& ticket,
                                const PageJobSettings& settings = {});

}  // namespace native_engine::video
