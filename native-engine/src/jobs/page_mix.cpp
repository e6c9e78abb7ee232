// The page mix: the render page mixes the project and sends the WAV ("audio", then the bytes);
// the last mix it sent is delivered when it says it is done.
#include "base/text.hpp"
#include "jobs/page_job_steps.hpp"
#include "jobs/page_jobs.hpp"

namespace native_engine::video {
namespace {

using jobs::JobOutcome;

Ending page_mix_steps(jobs::JobReporter& reporter, const jobs::JobTicket& ticket, const PageJobSettings& settings,
                      std::optional<TempDir>& folder) {
  if (auto ending = begin_page_job(reporter, ticket)) return std::move(*ending);
  auto session = open_page_job(ticket, "page", "no Chrome or Edge on this computer to mix with", settings.session, folder);
  if (!session) return std::move(session.error());
  const auto mix_file = folder->path() / "mix.wav";
  bool mix_next = false;
  bool mix_written = false;
  RisingProgress progress;
  while (true) {
    auto message = session->next("the mix");
    if (!message) return Failure{std::move(message.error())};
    if (message->kind == PageMessage::Kind::binary) {
      // Bytes while no mix is announced are not the mix.
      if (std::exchange(mix_next, false)) {
        if (auto written = write_page_file(mix_file, message->bytes); !written)
          return Failure{text::fill("the mix could not be written ({})", written.error())};
        mix_written = true;
      }
      continue;
    }
    if (message->kind == PageMessage::Kind::text) {
      auto read = page_text(message->bytes);
      if (!read) return Failure{std::move(read.error())};
      if (read->type == "progress") {
        if (progress.gone_at_message(reporter, read->message())) return JobOutcome{JobOutcome::Stopped{}};
        continue;
      }
      if (read->type == "audio") mix_next = true;
      if (read->type != "end") continue;
    }
    // "end", or the page closed the connection.
    if (!mix_written) return Failure{"the render page sent no sound (is anything playing in the range?)"};
    return jobs::deliver(reporter, mix_file, "audio/wav");
  }
}

}  // namespace

JobOutcome run_page_mix(jobs::JobReporter& reporter, const jobs::JobTicket& ticket, const PageJobSettings& settings) {
  std::optional<TempDir> folder;  // removed last, after a failure was posted
  return settle(reporter, page_mix_steps(reporter, ticket, settings, folder));
}

}  // namespace native_engine::video
