// run: one separation job from its checks to its last stem file, in a fixed order: model and
// stems checked, the loading line, the runtime, the model, the song, the separation (with its
// progress lines and the pause), the output folder, then one FLAC file per asked stem.
//
// Threads: the main thread, which also writes every status line; reads the control flags. Holds the
// whole song and every stem in memory. Failures are texts that go to the error line unchanged.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "control.hpp"
#include "job.hpp"

namespace orvalune_ml {

// How a run that did not fail ended: every asked stem written (stem name to file path, and the
// song's length in seconds), or cancelled.
struct RunOutcome {
  bool cancelled = false;
  std::map<std::string, std::string> stems;
  double seconds = 0;
};

std::expected<RunOutcome, std::string> run(Job job, const ControlFlags& flags);

}  // namespace orvalune_ml
