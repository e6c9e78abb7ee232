// Shared::run_job: an admitted job from its first row on the board to its end, which every page
// hears as a `job` message, and then to the link of its result on the site.
#include "config/origins.hpp"
#include "jobs/job_kinds.hpp"
#include "base/log.hpp"
#include "jobs/mix_job.hpp"
#include "jobs/page_jobs.hpp"
#include "jobs/reporter.hpp"
#include "jobs/separate.hpp"
#include "server/server.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

namespace native_engine::server {
namespace {

using jobs::JobOutcome;

// What the engine's own mix works on, taken now: later changes by the page do not reach it. A
// broken project lock counts as no project, a broken sound source as no SoundFont at 48000 Hz.
jobs::MixInput mix_input(Shared& shared, const jobs::JobTicket& ticket) {
  jobs::MixInput input;
  if (auto project = shared.project.document.lock()) input.project = **project;
  const auto sound = shared.audio.sound->get();
  input.font = sound.font;
  input.rate = sound.rate;
  input.media = shared.media;
  input.range = {ticket.from, ticket.to, ticket.tail_seconds};
  input.memory = shared.project.memory();
  return input;
}

// Whether the transport plays: the heard clock gives a project time for this moment only while it
// plays and after the output published a buffer; a broken clock counts as not playing.
std::function<bool()> transport_plays(const Shared& shared) {
  return [clock = shared.audio.clock] { return clock && clock->project_time_at(std::chrono::steady_clock::now()).has_value(); };
}

// The runner for the ticket. Kinds whose runner is not part of this app yet end as jobs that it
// cannot do, which the site hears as the job's failure.
JobOutcome run_runner(Shared& shared, const jobs::JobTicket& ticket, jobs::JobReporter& reporter) {
  switch (jobs::runner_for(ticket.kind, ticket.render_url.has_value())) {
    case jobs::Runner::mix:
      return jobs::run_mix(reporter, mix_input(shared, ticket));
    case jobs::Runner::separate:
      return separate::run_separate(reporter, ticket, transport_plays(shared), shared.separation_downloads);
    case jobs::Runner::page_mix:
      return video::run_page_mix(reporter, ticket);
    case jobs::Runner::page_stems:
      return video::run_page_stems(reporter, ticket);
    case jobs::Runner::render:
      return video::run_render(reporter, ticket);
      break;
  }
  return jobs::failed(reporter, text::fill("This Orvalune app cannot do \"{}\" jobs yet.", text::echo(ticket.kind)));
}

// The runner, whose failure of any kind ends the job like any other failure: the site hears it,
// and what the runner held (its files, its child processes) went with the unwinding.
JobOutcome run_guarded(Shared& shared, const jobs::JobTicket& ticket, jobs::JobReporter& reporter) {
  try {
    return run_runner(shared, ticket, reporter);
  } catch (...) {
    return jobs::failed(reporter, text::fill("the job stopped on an unexpected failure ({})",
                                             threads::reason_of(std::current_exception())));
  }
}

struct Ending {
  const char* state;
  std::optional<std::string> error;
};

Ending ending_of(const JobOutcome& outcome) {
  if (std::holds_alternative<JobOutcome::Done>(outcome.kind)) return {"done", std::nullopt};
  if (std::holds_alternative<JobOutcome::Stopped>(outcome.kind)) return {"stopped", std::nullopt};
  return {"failed", std::get<JobOutcome::Failed>(outcome.kind).text};
}

}  // namespace

void Shared::run_job(jobs::JobTicket ticket) {
  const auto id = ticket.id;
  jobs.start(ticket);
  jobs::ReporterSettings settings;
  // Certificates go unchecked only for a request to a local development server.
  settings.skips_certificates = [](std::string_view url) { return engine::is_local_dev_url(url); };
  jobs::HttpReporter reporter(ticket, std::move(settings));
  jobs::Tracked tracked(reporter, jobs, id);
  const auto outcome = run_guarded(*this, ticket, tracked);
  jobs.end(id, outcome);
  auto ending = ending_of(outcome);
  if (ending.error) log::failure("jobs", text::fill("{} failed: {}", id, *ending.error));
  pages.notify({protocol::ServerMessage::Job{id, ending.state, std::move(ending.error)}});
  if (!std::holds_alternative<JobOutcome::Done>(outcome.kind) || ticket.kind == "separate") return;
  if (auto found = reporter.wait_for_link()) jobs.link(id, std::move(found->link), std::move(found->download));
}

}  // namespace native_engine::server
