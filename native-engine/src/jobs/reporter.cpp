/*
 * Carries a job's reports to its site over HTTP and turns the answers into three cases: accepted,
 * job gone, or failed with a text. Progress, finish and failure go through one JSON POST, while
 * result files go through one storing routine that picks a single PUT or an upload in parts. The
 * last progress value is shared state: it is repeated between parts, so a long upload can still
 * learn that the job is gone. After the finish, a polling lookup asks the site where the result
 * lives. A second reporter updates the board before passing calls on, and the closing helpers
 * store the file first and post the finish afterwards.
 */
#include "jobs/reporter.hpp"

#include <algorithm>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "jobs/upload.hpp"
#include "wire/parser.hpp"
#include "wire/writer.hpp"

namespace native_engine::jobs {
namespace {

// A compact object of at most one member, as the site's job protocol wants it.
template <class Value>
std::string one_member(std::string_view key, const Value& value) {
  wire::Writer writer;
  writer.begin_object().member(key, value).end_object();
  return std::move(writer).take();
}

// A download the shell may open: on https, or on this machine. "http://localhost" must be the whole
// host, so "http://localhost.example.net/" and "http://localhost@host/" are not taken for it.
bool usable_download(std::string_view url) {
  if (url.starts_with("https://")) return true;
  constexpr std::string_view local = "http://localhost";
  if (!url.starts_with(local)) return false;
  return url.size() == local.size() || std::string_view(":/?#").find(url[local.size()]) != std::string_view::npos;
}

// The job URL and the site prefix of a progress URL "{prefix}/~/{path}/progress".
struct LookupPlace {
  std::string job_url;
  std::string prefix;
};

// With S as the site prefix, "S/~/a/b/progress" gives the job URL "S/~/a/b" and the prefix "S".
// The first "/~/" is the one that splits; a URL without the tail or the marker gives nothing, and
// the lookup is then never started.
std::optional<LookupPlace> lookup_place(std::string_view progress_url) {
  constexpr std::string_view tail = "/progress";
  if (!progress_url.ends_with(tail)) return std::nullopt;
  const auto job_url = progress_url.substr(0, progress_url.size() - tail.size());
  const auto marker = job_url.find("/~/");
  if (marker == std::string_view::npos) return std::nullopt;
  return LookupPlace{std::string(job_url), std::string(job_url.substr(0, marker))};
}

// What one answer of the lookup says: keep asking, stop without a link, or the link.
struct LookupAnswer {
  // Asking again is the default, so returning an empty answer means "not ready yet".
  enum class Kind { ask_again, none, found } kind = Kind::ask_again;
  ResultLink result;
};

// An unreadable body or one that is not an object counts as "ask again", because the lookup does
// not check the status and may be handed an error page.
LookupAnswer read_lookup_answer(std::string_view body, const std::string& prefix) {
  auto document = wire::parse(body);
  if (!document || document->root().kind() != wire::Kind::object) return {};
  std::optional<wire::Value> item_path;
  std::optional<wire::Value> download;
  // When a key occurs twice the first one wins, even if its value turns out to be of the wrong
  // kind.
  for (const auto& member : document->root().members()) {
    if (member.key == "itemPath" && !item_path) item_path = member.value;
    if (member.key == "downloadUrl" && !download) download = member.value;
  }
  // A missing or non-string path may still appear later, so polling goes on. A string without a
  // leading slash, the empty one included, is a final answer and ends the lookup without a link.
  if (!item_path || item_path->kind() != wire::Kind::string) return {};
  const auto path = item_path->string();
  if (!path.starts_with('/')) return {LookupAnswer::Kind::none, {}};
  ResultLink result{prefix + std::string(path), std::nullopt};
  // An unusable download address is dropped by itself; the page link is still returned.
  if (download && download->kind() == wire::Kind::string && usable_download(download->string()))
    result.download = std::string(download->string());
  return {LookupAnswer::Kind::found, std::move(result)};
}

}  // namespace

// ---- HttpReporter ----

HttpReporter::HttpReporter(JobTicket ticket, ReporterSettings settings)
    : ticket_(std::move(ticket)), settings_(std::move(settings)), agent_(settings_.agent) {}

// The rule is tested for being set before it is called, since calling an empty std::function
// throws. Without a rule, certificates are checked for every URL.
http::Certificates HttpReporter::certificates_for(std::string_view url) const {
  return settings_.skips_certificates && settings_.skips_certificates(url) ? http::Certificates::skip
                                                                           : http::Certificates::check;
}

void HttpReporter::sleep(std::chrono::milliseconds pause) const {
  if (settings_.sleep) settings_.sleep(pause);
  else std::this_thread::sleep_for(pause);
}

Gone HttpReporter::post(const std::string& url, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.certificates = certificates_for(url);
  // An error here means that no status arrived. It is passed on as a failure and not as gone, so
  // callers can tell a lost connection from a job the site has dropped.
  auto answer = agent_.send_unread(request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (*answer >= 200 && *answer <= 299) return false;
  if (*answer == 404 || *answer == 409) return true;
  return std::unexpected(text::fill("HTTP {}", *answer));
}

Done HttpReporter::store(const std::string& url, const std::optional<std::string>& grant,
                         const std::filesystem::path& file, std::string_view content_type) {
  if (grant && !grant->empty()) {
    // The certificate choice is handed over as a function because it depends on the address of the
    // request, which need not be the grant's own. The lambdas hold `this`, which is fine as the
    // upload ends before this method returns.
    GrantedUpload upload(agent_, *grant, [this](std::string_view at) { return certificates_for(at); });
    // Between parts the site hears the job's progress again, as it stood when the upload began;
    // a gone answer stops the upload, a failed post does not.
    const float standing = last_progress_;
    return upload_in_parts(
        upload, file, content_type, [this](std::chrono::milliseconds pause) { sleep(pause); },
        [this, standing](std::uint64_t, std::uint64_t) {
          const auto posted = progress(standing);
          return !(posted && *posted);
        });
  }
  http::Request request;
  request.method = "PUT";
  request.url = url;
  request.headers = {{"Content-Type", std::string(content_type)}};
  request.body = http::FileBody{file};
  request.certificates = certificates_for(url);
  auto answer = agent_.send_unread(request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (*answer >= 200 && *answer <= 299) return {};
  return std::unexpected(text::fill("HTTP {}", *answer));
}

Gone HttpReporter::progress(float percent) {
  // Set before the post, so a value whose post fails is still the one repeated between the parts
  // of a later upload.
  last_progress_ = percent;
  // Widened to 64 bits on purpose: the site reads 12.3 as 12.300000190734863.
  return post(ticket_.progress_url, one_member("progress", static_cast<double>(percent)));
}

Done HttpReporter::upload(const std::filesystem::path& file, std::string_view content_type) {
  return store(ticket_.upload_url, ticket_.upload_grant_url, file, content_type);
}

Done HttpReporter::upload_separated(std::string_view stem, const std::filesystem::path& file) {
  // The ticket's stems, upload URLs and grant URLs belong together by position. The third stem
  // uses index 2 in all three lists, so reordering one of them would store files in the wrong
  // place.
  const auto found = std::ranges::find(ticket_.stems, stem);
  const auto index = static_cast<std::size_t>(found - ticket_.stems.begin());
  // The URL list may be shorter than the stem list, so both the search result and the index are
  // checked before the list is read.
  if (found == ticket_.stems.end() || index >= ticket_.stem_upload_urls.size())
    return std::unexpected(text::fill("no upload for the {} stem", stem));
  std::optional<std::string> grant;
  // A stem beyond the end of the grant list has no grant and goes out as a single PUT.
  if (index < ticket_.stem_upload_grant_urls.size()) grant = ticket_.stem_upload_grant_urls[index];
  return store(ticket_.stem_upload_urls[index], grant, file, "audio/flac");
}

Gone HttpReporter::finish_separation(double seconds) {
  return post(ticket_.finish_url, one_member("durationSeconds", seconds));
}

Done HttpReporter::upload_stem(std::string_view lane_id, const std::filesystem::path& file) {
  const auto found = std::ranges::find(ticket_.stem_uploads, lane_id, &StemUpload::lane_id);
  if (found == ticket_.stem_uploads.end()) return std::unexpected(text::fill("no upload for lane {}", lane_id));
  return store(found->url, found->grant_url, file, "audio/wav");
}

Gone HttpReporter::finish() { return post(ticket_.finish_url, "{}"); }

void HttpReporter::fail(std::string_view text) {
  // Only a post that failed is logged. An answer of gone is dropped, since the job is ending
  // anyway.
  auto posted = post(ticket_.fail_url, one_member("error", text));
  if (!posted) log::failure("jobs", text::fill("could not report the failure of {}: {}", ticket_.id, posted.error()));
}

std::optional<ResultLink> HttpReporter::wait_for_link() {
  const auto place = lookup_place(ticket_.progress_url);
  if (!place) return std::nullopt;
  http::Request request;
  request.url = place->job_url;
  request.certificates = certificates_for(place->job_url);
  // The deadline is tested before each request and does not cut short one that is under way. With
  // a limit of 180 seconds, a poll of 2 and instant answers, the site is asked 90 times, at 0 to
  // 178 seconds. A limit of zero asks nothing.
  const auto deadline = settings_.now() + settings_.lookup_limit;
  while (settings_.now() < deadline) {
    // The status is not looked at: only a body that names the result counts.
    if (auto answer = agent_.send(request)) {
      auto said = read_lookup_answer(answer->body, place->prefix);
      if (said.kind == LookupAnswer::Kind::found) return std::move(said.result);
      if (said.kind == LookupAnswer::Kind::none) return std::nullopt;
    }
    // Reached after a failed request as well as after an answer that is not ready, so a short
    // network loss does not end the lookup.
    sleep(settings_.lookup_poll);
  }
  return std::nullopt;
}

// ---- Tracked ----

Gone Tracked::progress(float percent) {
  // The board comes first, so the row moves without waiting for the site's answer and even when
  // the post fails.
  board_.progress(id_, percent);
  return inner_.progress(percent);
}

Done Tracked::upload(const std::filesystem::path& file, std::string_view content_type) {
  board_.note(id_, "Uploading");
  return inner_.upload(file, content_type);
}

Done Tracked::upload_separated(std::string_view stem, const std::filesystem::path& file) {
  return inner_.upload_separated(stem, file);
}

Gone Tracked::finish_separation(double seconds) { return inner_.finish_separation(seconds); }

Done Tracked::upload_stem(std::string_view lane_id, const std::filesystem::path& file) {
  return inner_.upload_stem(lane_id, file);
}

void Tracked::note(std::string_view text) { board_.note(id_, std::string(text)); }

Gone Tracked::finish() { return inner_.finish(); }

void Tracked::fail(std::string_view text) { inner_.fail(text); }

// ---- ending a job ----

JobOutcome deliver(JobReporter& reporter, const std::filesystem::path& file, std::string_view content_type) {
  // The finish is posted only once storage has the file, so the site is not told of a result that
  // was never stored.
  if (auto stored = reporter.upload(file, content_type); !stored)
    return failed(reporter, text::fill("storage did not take the file ({})", stored.error()));
  auto finished = reporter.finish();
  if (!finished) return failed(reporter, text::fill("the site did not take the file ({})", finished.error()));
  if (*finished) return {JobOutcome::Stopped{}};
  return {JobOutcome::Done{}};
}

JobOutcome failed(JobReporter& reporter, std::string text) {
  // The text is read here before the next line moves it into the outcome; swapping the two would
  // post a moved-from string.
  reporter.fail(text);
  return {JobOutcome::Failed{std::move(text)}};
}

}  // namespace native_engine::jobs
