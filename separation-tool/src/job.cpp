/*
 * Parses the job line as a document, fills a Job from its root through one table of members, and
 * returns either the Job or a refusal text. Parse errors keep the parser's own message, while
 * refusals from the record reader gain a position. The thread count is settled separately, from
 * the job's wish and the processor count.
 */
#include "job.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "wire/read_records.hpp"

namespace orvalune_ml {

namespace wire = native_engine::wire;
namespace text = native_engine::text;

// Found by argument-dependent lookup from the record reader.
wire::Status read_value(wire::Value value, ThreadCount& out, const wire::Context& context) {
  if (value.kind() == wire::Kind::unsigned_integer) {
    out.value = value.unsigned_integer();
    return {};
  }
  // A signed whole number is refused for its value, not its type, hence a different message from
  // the one below.
  if (value.kind() == wire::Kind::signed_integer)
    return std::unexpected(text::fill("invalid value: {}, expected u64", wire::describe(value, context)));
  return std::unexpected(wire::invalid_type(value, "u64", context));
}

namespace {

constexpr auto job_shape = wire::record<Job>("struct Job",
    wire::required<&Job::model>("model"),
    wire::required<&Job::input>("input"),
    wire::required<&Job::output_dir>("outputDir"),
    wire::defaulted<&Job::stems>("stems"),
    wire::required<&Job::models_dir>("modelsDir"),
    wire::required<&Job::runtime>("runtime"),
    wire::defaulted<&Job::threads>("threads"),
    wire::defaulted<&Job::accelerator>("accelerator"));

// The record reader's refusals carry no position: they get the one where the value ends (its
// closing bracket), as a reader that checks members while it parses would name.
std::string at_end_of_value(std::string_view line, std::string refusal) {
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r' || line[end - 1] == '\n'))
    --end;
  const auto before = line.substr(0, end);
  const auto line_start = before.rfind('\n');
  const std::size_t number = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t column = line_start == std::string_view::npos ? end : end - line_start - 1;
  return text::fill("{} at line {} column {}", refusal, number, column);
}

}  // namespace

std::expected<Job, std::string> read_job(std::string_view line) {
  auto document = wire::parse(line);
  if (!document) return std::unexpected(std::move(document).error());
  Job job;
  if (auto status = wire::read_record(document->root(), job, job_shape, wire::Context{}); !status)
    return std::unexpected(at_end_of_value(line, std::move(status).error()));
  return job;
}

std::uint64_t resolve_threads(const std::optional<ThreadCount>& asked, unsigned processors) noexcept {
  // An asked count passes unchanged, even 0.
  if (asked) return asked->value;
  if (processors == 0) return 2;
  // Leaves two processors free where there are more than three: 8 give 6, 4 give 2, 3 give 1.
  return processors > 3 ? processors - 2 : 1;
}

}  // namespace orvalune_ml
