// reporter: how a job tells its site what happens. `JobReporter` is what every runner reports
// through; `HttpReporter` speaks the site's job protocol (progress, finish and failure posts,
// result uploads, the result lookup); `Tracked` mirrors the reports into the job board; `deliver`
// and `failed` are the two ways a runner ends a job.
//
// Threads: a reporter belongs to its job's thread, which every operation blocks while its request
// runs. Nothing here locks anything but the board.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_agent.hpp"
#include "jobs/jobs.hpp"

namespace native_engine::jobs {

// "Gone" true: the site answered that the job no longer exists there.
using Gone = std::expected<bool, std::string>;
using Done = std::expected<void, std::string>;

class JobReporter {
public:
  virtual ~JobReporter() = default;
  virtual Gone progress(float percent) = 0;
  virtual Done upload(const std::filesystem::path& file, std::string_view content_type) = 0;
  virtual Done upload_separated(std::string_view stem, const std::filesystem::path& file) = 0;
  virtual Gone finish_separation(double seconds) = 0;
  virtual Done upload_stem(std::string_view lane_id, const std::filesystem::path& file) = 0;
  virtual void note(std::string_view) {}
  virtual Gone finish() = 0;
  virtual void fail(std::string_view text) = 0;
};

// Where a finished job's result lives on the site.
struct ResultLink {
  std::string link;
  std::optional<std::string> download;
};

struct ReporterSettings {
  http::AgentOptions agent;
  // Which request URLs are sent without a certificate check; none when empty.
  std::function<bool(std::string_view url)> skips_certificates;
  // The result lookup asks once per poll until the limit has passed.
  std::chrono::milliseconds lookup_poll = std::chrono::seconds(2);
  std::chrono::milliseconds lookup_limit = std::chrono::seconds(180);
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // The thread's own sleep when empty; used between lookups and between attempts at a part.
  std::function<void(std::chrono::milliseconds)> sleep;
};

class HttpReporter final : public JobReporter {
public:
  explicit HttpReporter(JobTicket ticket, ReporterSettings settings = {});

  Gone progress(float percent) override;
  Done upload(const std::filesystem::path& file, std::string_view content_type) override;
  Done upload_separated(std::string_view stem, const std::filesystem::path& file) override;
  Gone finish_separation(double seconds) override;
  Done upload_stem(std::string_view lane_id, const std::filesystem::path& file) override;
  Gone finish() override;
  // A failure to post is written to standard error; nothing else happens.
  void fail(std::string_view text) override;

  // One POST of a compact JSON body. 2xx: not gone; 404 or 409: gone; any other status: "HTTP {}";
  // no answer: the client's text. The answer's body is not looked at.
  Gone post(const std::string& url, std::string body);

  // Sends one result file: one PUT of the whole file, streamed, to `url` with `content_type` when
  // there is no grant (or an empty one; 2xx: stored, other statuses: "HTTP {}"); otherwise in parts
  // through the grant (`upload_in_parts`), posting the progress again after each part.
  Done store(const std::string& url, const std::optional<std::string>& grant, const std::filesystem::path& file,
             std::string_view content_type);

  // Asks the site, once per poll and up to the limit, where the result of the finished job lives.
  // None when the progress URL has no job URL in it, when the site names no usable page, or when
  // the limit passed.
  std::optional<ResultLink> wait_for_link();

  float last_progress() const noexcept { return last_progress_; }

private:
  http::Certificates certificates_for(std::string_view url) const;
  void sleep(std::chrono::milliseconds pause) const;

  const JobTicket ticket_;
  ReporterSettings settings_;
  http::Agent agent_;
  float last_progress_ = 0;
};

// A reporter that shows progress, notes and the start of the main upload on the board row `id`,
// and passes every report on to `inner`. Both references must outlive it.
class Tracked final : public JobReporter {
public:
  Tracked(JobReporter& inner, JobBoard& board, std::string_view id) : inner_(inner), board_(board), id_(id) {}

  Gone progress(float percent) override;
  Done upload(const std::filesystem::path& file, std::string_view content_type) override;
  Done upload_separated(std::string_view stem, const std::filesystem::path& file) override;
  Gone finish_separation(double seconds) override;
  Done upload_stem(std::string_view lane_id, const std::filesystem::path& file) override;
  void note(std::string_view text) override;
  Gone finish() override;
  void fail(std::string_view text) override;

private:
  JobReporter& inner_;
  JobBoard& board_;
  std::string_view id_;
};

// Uploads the job's main result and posts the finish: done, stopped when the site answered gone to
// the finish, or failed (after a failure post) when the upload or the finish failed.
JobOutcome deliver(JobReporter& reporter, const std::filesystem::path& file, std::string_view content_type);

// Posts the failure and answers it.
JobOutcome failed(JobReporter& reporter, std::string text);

}  // namespace native_engine::jobs
