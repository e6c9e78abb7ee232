/*
 * Reads job tickets from the wire, checks where they may post, and keeps the board of job rows
 * with its JSON form. The two shapes drive the readers, while the origin test works on a ticket
 * already read. On the board, starting a job adds its row and is the only step that removes old
 * ones; later updates find the row by id and do nothing when it is absent. Rows are changed and
 * copied under one lock, and when that lock cannot be had, updates do nothing and queries come
 * back empty.
 */
#include "jobs/jobs.hpp"

#include <algorithm>

namespace native_engine::jobs {
namespace {

// The entries stand in the order of the struct's members, which is also the order of the array
// form, so a new member has to go in at the same place in both.
constexpr auto stem_upload_shape = wire::record<StemUpload>(
    "struct StemUpload",
    wire::required<&StemUpload::lane_id>("laneId"),
    wire::required<&StemUpload::url>("url"),
    wire::defaulted<&StemUpload::grant_url>("grantUrl"));

// Every member but the six addresses and names that a job cannot go without has a default, so
// the array form may leave out any tail of defaulted members.
constexpr auto ticket_shape = wire::record<JobTicket>(
    "struct JobTicket",
    wire::required<&JobTicket::id>("id"),
    wire::defaulted<&JobTicket::title>("title"),
    wire::defaulted<&JobTicket::summary>("summary"),
    wire::required<&JobTicket::kind>("kind"),
    wire::defaulted<&JobTicket::from>("from"),
    wire::defaulted<&JobTicket::to>("to"),
    wire::defaulted<&JobTicket::tail_seconds>("tailSeconds"),
    wire::defaulted<&JobTicket::render_url>("renderUrl"),
    wire::defaulted<&JobTicket::width>("width"),
    wire::defaulted<&JobTicket::height>("height"),
    wire::defaulted<&JobTicket::fps>("fps"),
    wire::defaulted<&JobTicket::quality>("quality"),
    wire::defaulted<&JobTicket::duration>("duration"),
    wire::defaulted<&JobTicket::stem_uploads>("stemUploads"),
    wire::defaulted<&JobTicket::source_url>("sourceUrl"),
    wire::defaulted<&JobTicket::model>("model"),
    wire::defaulted<&JobTicket::stems>("stems"),
    wire::defaulted<&JobTicket::stem_upload_urls>("stemUploadUrls"),
    wire::defaulted<&JobTicket::stem_upload_grant_urls>("stemUploadGrantUrls"),
    wire::required<&JobTicket::upload_url>("uploadUrl"),
    wire::defaulted<&JobTicket::upload_grant_url>("uploadGrantUrl"),
    wire::required<&JobTicket::progress_url>("progressUrl"),
    wire::required<&JobTicket::finish_url>("finishUrl"),
    wire::required<&JobTicket::fail_url>("failUrl"));

// Nothing is lowercased, decoded or normalised: "O/..." lies under O; O itself, "O.evil" and O
// with other letter case do not.
bool lies_under(std::string_view url, std::string_view origin) noexcept {
  // The length test comes first because it keeps the index just after the origin in range.
  return url.size() > origin.size() && url.starts_with(origin) && url[origin.size()] == '/';
}

// An upload grant is checked only when it is given and not empty.
bool grant_lies_under(std::string_view url, std::string_view origin) noexcept {
  return url.empty() || lies_under(url, origin);
}

}  // namespace

bool JobTicket::reports_to(std::string_view origin) const noexcept {
  // Every string begins with the empty one, so without this test any address starting with a slash
  // would pass.
  if (origin.empty()) return false;
  for (const auto* url : {&progress_url, &finish_url, &fail_url})
    if (!lies_under(*url, origin)) return false;
  // Unlike a grant, a render page that is present but empty fails the check.
  if (render_url && !lies_under(*render_url, origin)) return false;
  if (upload_grant_url && !grant_lies_under(*upload_grant_url, origin)) return false;
  for (const auto& upload : stem_uploads)
    if (upload.grant_url && !grant_lies_under(*upload.grant_url, origin)) return false;
  for (const auto& grant : stem_upload_grant_urls)
    if (!grant_lies_under(grant, origin)) return false;
  return true;
}

wire::Status read_value(wire::Value value, StemUpload& out, const wire::Context& context) {
  return wire::read_record(value, out, stem_upload_shape, context);
}

wire::Status read_value(wire::Value value, JobTicket& out, const wire::Context& context) {
  return wire::read_record(value, out, ticket_shape, context);
}

// ---- the board ----

void write_row(wire::Writer& writer, const JobStatus& row) {
  writer.begin_object()
      .member("id", row.id)
      .member("title", row.title)
      .member("summary", row.summary)
      .member("progress", row.progress)
      .member("state", row.state)
      .member("error", row.error)
      .member("link", row.link)
      .member("download", row.download)
      .end_object();
}

std::string rows_json(const std::vector<JobStatus>& rows) {
  wire::Writer writer;
  writer.begin_array();
  for (const auto& row : rows) write_row(writer, row);
  writer.end_array();
  return std::move(writer).take();
}

namespace {

// Used for a ticket without a title; "mix", "stems" and any unknown kind share the last text.
std::string title_by_kind(std::string_view kind) {
  if (kind == "render") return "Rendering video";
  if (kind == "separate") return "Separating stems";
  return "Mixing";
}

}  // namespace

// The change runs with the lock held, so it must not call a board method, which would lock again.
// An unknown id is ignored.
template <class Change>
void JobBoard::change(std::string_view id, Change&& change) {
  auto rows = rows_.lock();
  if (!rows) return;
  auto row = std::find_if((*rows)->begin(), (*rows)->end(), [&](const JobStatus& r) { return r.id == id; });
  if (row != (*rows)->end()) change(*row);
}

void JobBoard::start(const JobTicket& ticket) {
  auto rows = rows_.lock();
  if (!rows) return;
  const auto now = now_();
  // Removing the same id first keeps ids unique on the board, so a repeated job replaces its old
  // row. Ages are cut to whole seconds: 59.9 s counts as 59 and stays, 60 s goes. A row without an
  // end time is not aged out.
  std::erase_if(**rows, [&](const JobStatus& row) {
    return row.id == ticket.id ||
           (row.ended_at && std::chrono::floor<std::chrono::seconds>(now - *row.ended_at) >= std::chrono::seconds(60));
  });
  JobStatus row;
  row.id = ticket.id;
  row.title = ticket.title.empty() ? title_by_kind(ticket.kind) : ticket.title;
  row.summary = ticket.summary;
  row.state = "running";
  (*rows)->push_back(std::move(row));
}

void JobBoard::progress(std::string_view id, float percent) {
  // NaN fails both comparisons and becomes 0, as does -3; 250 becomes 100.
  const float value = percent >= 0 && percent <= 100 ? percent : (percent > 100 ? 100.0f : 0.0f);
  change(id, [&](JobStatus& row) { row.progress = value; });
}

void JobBoard::note(std::string_view id, std::string text) {
  change(id, [&](JobStatus& row) { row.summary = std::move(text); });
}

// A stopped or failed job keeps the last progress it reported; only a finished one is set to 100.
void JobBoard::end(std::string_view id, const JobOutcome& outcome) {
  change(id, [&](JobStatus& row) {
    if (std::holds_alternative<JobOutcome::Done>(outcome.kind)) {
      row.state = "done";
      row.progress = 100;
    } else if (std::holds_alternative<JobOutcome::Stopped>(outcome.kind)) {
      row.state = "stopped";
    } else {
      row.state = "failed";
      row.error = std::get<JobOutcome::Failed>(outcome.kind).text;
    }
    row.ended_at = now_();
  });
}

void JobBoard::link(std::string_view id, std::string link, std::optional<std::string> download) {
  change(id, [&](JobStatus& row) {
    row.link = std::move(link);
    row.download = std::move(download);
    // Stamping the end again restarts the 60 s: a job that ended at second 0 and got its link at
    // second 40 survives any start before second 100.
    row.ended_at = now_();
  });
}

std::vector<JobStatus> JobBoard::list() const {
  auto rows = rows_.lock();
  return rows ? **rows : std::vector<JobStatus>{};
}

std::optional<std::string> JobBoard::link_of(std::string_view id, bool download) const {
  auto rows = rows_.lock();
  if (!rows) return std::nullopt;
  for (const auto& row : **rows)
    if (row.id == id) return download ? row.download : row.link;
  return std::nullopt;
}

}  // namespace native_engine::jobs
