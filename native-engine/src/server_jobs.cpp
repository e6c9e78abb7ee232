// Shared::run_job: an admitted job from the board's first row to its end.
#include "log.hpp"
#include "server.hpp"
#include "text.hpp"

namespace native_engine::server {

void Shared::run_job(jobs::JobTicket ticket) {
  const auto id = ticket.id;
  jobs.start(ticket);
  // No job runner is built in yet: every job ends failed with the same words as an unknown kind.
  const jobs::JobOutcome outcome{jobs::JobOutcome::Failed{text::fill("This Orvalune app cannot do \"{}\" jobs yet.", ticket.kind)}};
  jobs.end(id, outcome);
  const auto& failed = std::get<jobs::JobOutcome::Failed>(outcome.kind);
  log::failure("jobs", text::fill("{} failed: {}", id, failed.text));
  notify({protocol::ServerMessage::Job{id, "failed", failed.text}});
}

}  // namespace native_engine::server
