// job: the one job that the tool reads as the first line of its standard input, and the thread
// count it resolves to. The engine sends the object form; the array form (members in declaration
// order, the first six present) is read as well.
//
// Threads: the main thread. Allocates. Refusals are the JSON reader's texts, each ending with
// " at line {} column {}".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalune_ml {

// The job's `threads`: an unsigned 64-bit integer (JSON has no separate type for it).
struct ThreadCount {
  std::uint64_t value = 0;
  bool operator==(const ThreadCount&) const = default;
};

struct Job {
  std::string model;
  std::string input;
  std::string output_dir;
  std::vector<std::string> stems;  // empty: every stem of the model
  std::string models_dir;
  std::string runtime;
  std::optional<ThreadCount> threads;
  std::optional<std::string> accelerator;  // exactly "system" selects the graphics accelerator
};

// Reads the job line (white space around the value allowed, nothing else after it).
std::expected<Job, std::string> read_job(std::string_view line);

// The job's thread count when given (0 included), else the logical processors minus 2, at least 1;
// 2 when the processor count is unknown (0).
std::uint64_t resolve_threads(const std::optional<ThreadCount>& asked, unsigned processors) noexcept;

}  // namespace orvalune_ml
