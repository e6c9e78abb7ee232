// separate: the stem-separation job, which drives the separation tool "orvalune-ml". `run_separate`
// is the whole job: it finds the tool, makes its runtime and model ready, downloads the song into
// a temporary file, starts the tool with one job line, follows it to its end (separate_follow),
// uploads each stem the ticket names as FLAC and posts the finish with the song's length.
//
// Threads: `run_separate` runs on the job's thread of the blocking pool, which it blocks from start
// to end, plus the one reader thread of the tool's output. `sidecar` runs on any thread and looks
// at the disk on each call. Several jobs may run at once; they share only the asset folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "jobs/jobs.hpp"
#include "jobs/reporter.hpp"
#include "jobs/separate_assets.hpp"

namespace native_engine::separate {

// The separation tool: "ORVALUNE_ML_BIN" when it names something that exists, else "orvalune-ml"
// beside the program; otherwise the reason why there is none.
std::expected<std::filesystem::path, std::string> sidecar();

// The tool's job line: the compact JSON object with its keys in alphabetical order, and a line
// feed. Fails when a path is not UTF-8 text, which a JSON line cannot carry. Pure.
std::expected<std::string, std::string> job_line(const jobs::JobTicket& ticket, const Assets& assets,
                                                 const std::filesystem::path& input,
                                                 const std::filesystem::path& output_dir);

// Runs the separation job: done, stopped (the site answered that the job is gone; nothing more is
// posted) or failed after its text went through the reporter's `fail`. `is_playing` answers
// whether the engine's transport plays; the tool is paused meanwhile. `downloads` says where the
// runtime and the model come from and whom the job's downloads trust. When it returns, the tool
// has ended, and the song's file and the stems folder are gone.
jobs::JobOutcome run_separate(jobs::JobReporter& reporter, const jobs::JobTicket& ticket,
                              const std::function<bool()>& is_playing, const DownloadSettings& downloads = {});

}  // namespace native_engine::separate
