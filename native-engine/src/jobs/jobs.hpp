// jobs: background jobs that pages hand to the engine. This part holds the job ticket as a page
// sends it inside runJob, its reader, and the test that every address the engine posts to lies
// under the page's own origin; and the `JobBoard`, the list of running jobs and of those that
// ended a short while ago, which the desktop shell shows.
//
// Threads: a ticket is a plain value, read on a connection task, copied whole for the job and
// never changed after it was read. The board is written by job threads and read by the shell's
// threads, under one lock that no operation holds while calling out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/guarded.hpp"
#include "wire/wire.hpp"

namespace native_engine::jobs {

// One lane's stem upload target of a page-stems job.
struct StemUpload {
  std::string lane_id;
  std::string url;                        // signed upload URL
  std::optional<std::string> grant_url;   // upload grant URL

  bool operator==(const StemUpload&) const = default;
};

// A job request: its kind and inputs, where its progress, finish and failure are posted and
// where its results are uploaded. Members in declaration order (also the array form's order).
struct JobTicket {
  std::string id;
  std::string title;
  std::string summary;
  std::string kind;  // "mix", "stems", "render" or "separate"
  double from = 0;
  double to = 0;
  double tail_seconds = 0;
  std::optional<std::string> render_url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  std::optional<std::string> quality;
  double duration = 0;
  std::vector<StemUpload> stem_uploads;
  std::optional<std::string> source_url;
  std::string model;
  std::vector<std::string> stems;
  std::vector<std::string> stem_upload_urls;
  std::vector<std::string> stem_upload_grant_urls;  // may be shorter than `stems`
  std::string upload_url;
  std::optional<std::string> upload_grant_url;
  std::string progress_url;
  std::string finish_url;
  std::string fail_url;

  // Whether every address the engine posts to (progress, finish, failure, the render page when
  // present, every non-empty upload grant) lies under `origin`: longer than it, beginning with it
  // byte for byte and with "/" right after it. False for the empty origin. Signed upload URLs and
  // the source URL are not checked. Pure.
  bool reports_to(std::string_view origin) const noexcept;

  bool operator==(const JobTicket&) const = default;
};

// Readers (object or array form). Any thread; allocate.
wire::Status read_value(wire::Value value, StemUpload& out, const wire::Context& context);
wire::Status read_value(wire::Value value, JobTicket& out, const wire::Context& context);

// ---- the board ----

// The result of a job runner.
struct JobOutcome {
  struct Done {};
  struct Stopped {};
  struct Failed {
    std::string text;
  };
  std::variant<Done, Stopped, Failed> kind;
};

// One row of the board.
struct JobStatus {
  std::string id;
  std::string title;
  std::string summary;
  float progress = 0;  // percent, 0..100
  std::string state;   // "running", "done", "stopped" or "failed"
  std::optional<std::string> error;
  std::optional<std::string> link;
  std::optional<std::string> download;
  std::optional<std::chrono::steady_clock::time_point> ended_at;
};

// The row's JSON object: "id", "title", "summary", "progress" (the shortest text of the 32-bit
// value), "state", "error", "link", "download", absent ones as null. Allocates.
void write_row(wire::Writer& writer, const JobStatus& row);
// The rows as a JSON array in board order; "[]" when there are none. Allocates.
std::string rows_json(const std::vector<JobStatus>& rows);

class JobBoard {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `now` stamps the ends and ages the rows; tests hand in a clock of their own.
  explicit JobBoard(Clock now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}

  // Drops the rows with the ticket's id and those that ended 60 s or more ago, then lists the job.
  void start(const JobTicket& ticket);
  void progress(std::string_view id, float percent);
  void note(std::string_view id, std::string text);
  void end(std::string_view id, const JobOutcome& outcome);
  void link(std::string_view id, std::string link, std::optional<std::string> download);
  // A copy of every row, oldest first; empty when the lock is marked broken.
  std::vector<JobStatus> list() const;
  // The row's download (download true) or link.
  std::optional<std::string> link_of(std::string_view id, bool download) const;

private:
  template <class Change>
  void change(std::string_view id, Change&& change);
  const Clock now_;
  mutable Guarded<std::vector<JobStatus>> rows_;  // guards the rows, oldest first
};

}  // namespace native_engine::jobs
