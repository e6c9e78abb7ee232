// Shared::run_job: an admitted job from its first row on the board to its end, which every page
// hears as a `job` message.
#include "base/log.hpp"
#include "server/server.hpp"
#include "base/text.hpp"

namespace native_engine::server {
namespace {

using jobs::JobOutcome;

// The runner for the ticket's kind. No runner is part of this app yet, so every kind ends as one
// that it cannot do.
JobOutcome run_runner(const jobs::JobTicket& ticket) {
  return {JobOutcome::Failed{text::fill("This Orvalune app cannot do \"{}\" jobs yet.", ticket.kind)}};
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
  const auto outcome = run_runner(ticket);
  jobs.end(id, outcome);
  auto ending = ending_of(outcome);
  if (ending.error) log::failure("jobs", text::fill("{} failed: {}", id, *ending.error));
  notify({protocol::ServerMessage::Job{id, ending.state, std::move(ending.error)}});
}

}  // namespace native_engine::server
