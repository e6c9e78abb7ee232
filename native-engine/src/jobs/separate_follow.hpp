// separate_follow: following the separation tool from its job line to its end. A reader thread
// turns each line of the tool's standard output into a `Said`; the job's thread turns those into
// notes and progress through the job's `Pacer`, pauses the tool while the engine's transport
// plays and resumes it when it stops, cancels it once the site answered that the job is gone, and
// decides at the end whether the tool delivered its stems.
//
// Threads: the job's thread, which `follow_tool` blocks until the tool has ended, and one reader
// thread per run that owns the tool's standard output and ends with it. They share only the
// channel of `Said` records; nothing is locked between them.
#pragma once

#include <functional>
#include <variant>

#include "base/child_process.hpp"
#include "jobs/jobs.hpp"
#include "jobs/separate_pacer.hpp"
#include "jobs/separate_said.hpp"

namespace native_engine::separate {

// The tool's stems, or how the job ended: stopped (the site said gone; the tool was cancelled),
// or failed after the failure went through the reporter.
using Followed = std::variant<SeparatedStems, jobs::JobOutcome>;

// Follows the started tool until its output ends and it has exited, waking at least every 250 ms.
// `input` is the tool's standard input, which stays open (the caller closes it); `output` goes to
// the reader thread. `is_playing` is asked after every wake-up. Failures: the tool's last error
// text, else "the separation stopped unexpectedly (exit code {})" (the code, or "none" when a
// signal ended it).
Followed follow_tool(child_process::Child& tool, child_process::Pipe& input, child_process::Pipe output, Pacer& pacer,
                     const std::function<bool()>& is_playing);

// The note and the progress that one status line without "error" gives, by its phase; none for
// a "done" line with stems, which is held instead. Pure.
struct PhaseReport {
  std::string note;
  float progress = 0;
};
std::optional<PhaseReport> phase_report(const Said& said, float last);

}  // namespace native_engine::separate
