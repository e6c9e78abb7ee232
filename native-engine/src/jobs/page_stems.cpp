// The page stems: the render page sends one WAV per lane, each announced by a "stem" message; each
// is noted on the board, uploaded to the lane's place and deleted, and the finish is posted when
// the page is done.
#include <cstdint>
#include <system_error>

#include "base/text.hpp"
#include "jobs/page_job_steps.hpp"
#include "jobs/page_jobs.hpp"

namespace native_engine::video {
namespace {

using jobs::JobOutcome;

// The lane picks the upload target, while the name serves only notes and failure texts. The index
// counts from zero: the note shows index 0 of 4 as "Stem 1 of 4".
struct AnnouncedStem {
  std::string lane;
  std::string name;
  std::uint64_t index = 0;
  std::uint64_t count = 0;
};

// Missing members become empty text or zero instead of a failure, so an announcement without a
// lane is accepted here and the empty lane is passed on to the upload. The texts are copied
// because the announcement is kept until a later message brings the WAV.
AnnouncedStem announced_in(wire::Value message) {
  return {std::string(text_member(message, "lane").value_or("")), std::string(text_member(message, "name").value_or("")),
          count_member(message, "index").value_or(0), count_member(message, "count").value_or(0)};
}

// "stem-{index}" with at least three digits.
std::string stem_file_name(std::uint64_t index) {
  // Index 7 gives "stem-007.wav" and 1234 gives "stem-1234.wav": padding is added only below three
  // digits, so longer numbers are not cut.
  auto digits = text::fill("{}", index);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "stem-" + digits + ".wav";
}

Ending page_stems_steps(jobs::JobReporter& reporter, const jobs::JobTicket& ticket, const PageJobSettings& settings,
                        std::optional<TempDir>& folder) {
  // A job that already has its ending here returns before a browser session is opened.
  if (auto ending = begin_page_job(reporter, ticket)) return std::move(*ending);
  auto session = open_page_job(ticket, "page", "no Chrome or Edge on this computer to mix with", settings.session, folder);
  if (!session) return std::move(session.error());
  std::optional<AnnouncedStem> announced;
  std::uint64_t uploaded = 0;
  RisingProgress progress;
  while (true) {
    auto message = session->next(text::fill("{} stems", uploaded));
    if (!message) return Failure{std::move(message.error())};
    if (message->kind == PageMessage::Kind::binary) {
      if (!announced) return Failure{"a stem came without its lane"};
      // Taking the announcement out empties it, so one "stem" message covers exactly one WAV. A
      // second WAV without its own message ends the job instead of being stored under the previous
      // lane.
      const auto stem = std::move(*std::exchange(announced, std::nullopt));
      reporter.note(text::fill("Stem {} of {} · {}", stem.index + 1, stem.count, stem.name.empty() ? "a track" : stem.name));
      const auto file = folder->path() / stem_file_name(stem.index);
      if (auto written = write_page_file(file, message->bytes); !written)
        return Failure{text::fill("a stem could not be written ({})", written.error())};
      if (auto stored = reporter.upload_stem(stem.lane, file); !stored)
        return Failure{text::fill("storage did not take the stem of {} ({})", stem.name, stored.error())};
      std::error_code ignored;
      // Deleting right after the upload keeps the folder from growing with the number of lanes. An
      // error is ignored because the stem is already stored by then.
      std::filesystem::remove(file, ignored);
      ++uploaded;
      continue;
    }
    // A close message is neither binary nor text, so it skips this block and reaches the same
    // ending as "end".
    if (message->kind == PageMessage::Kind::text) {
      auto read = page_text(message->bytes);
      if (!read) return Failure{std::move(read.error())};
      if (read->type == "progress") {
        if (progress.gone_at_message(reporter, read->message())) return JobOutcome{JobOutcome::Stopped{}};
        continue;
      }
      // A further "stem" message before the WAV replaces the earlier one. Types other than
      // "progress", "stem" and "end" are skipped without failing the job.
      if (read->type == "stem") announced = announced_in(read->message());
      if (read->type != "end") continue;
    }
    // "end", or the page closed the connection.
    if (uploaded == 0) return Failure{"the render page sent no stems"};
    // Posted only after at least one stem was uploaded; a true answer means the site no longer has
    // the job, which ends it as stopped rather than done.
    auto finished = reporter.finish();
    if (!finished) return Failure{text::fill("the site did not take the stems ({})", finished.error())};
    if (*finished) return JobOutcome{JobOutcome::Stopped{}};
    return JobOutcome{JobOutcome::Done{}};
  }
}

}  // namespace

JobOutcome run_page_stems(jobs::JobReporter& reporter, const jobs::JobTicket& ticket, const PageJobSettings& settings) {
  std::optional<TempDir> folder;  // removed last, after a failure was posted
  return settle(reporter, page_stems_steps(reporter, ticket, settings, folder));
}

}  // namespace native_engine::video
