// jobs: background jobs that pages hand to the engine. This part holds the job ticket as a page
// sends it inside runJob, its reader, and the test that every address the engine posts to lies
// under the page's own origin.
//
// Threads: a ticket is a plain value, read on a connection task, copied whole for the job and
// never changed after it was read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire.hpp"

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

}  // namespace native_engine::jobs
