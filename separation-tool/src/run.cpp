/*
 * Turns a job into stem files by passing positions between the steps instead of names: asked stems
 * become indices into the model's list, the separation returns its stems in that same order, and
 * the writing loop uses one index for both name and sound. The first failing step returns its
 * text. A cancel is polled from shared flags, during the separation and before each file, and ends
 * as an outcome, not as an error.
 */
#include "run.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "audio.hpp"
#include "base/text.hpp"
#include "models.hpp"
#include "runtime.hpp"
#include "status.hpp"

namespace orvalune_ml {

namespace text = native_engine::text;

namespace {

// The stems to write, each as its position in the model's list; or the first one it does not give.
std::expected<std::vector<std::size_t>, std::string> stem_positions(const Job& job, const models::ModelInfo& model) {
  // Keeps the order of the request: for htdemucs, "vocals" then "drums" gives 3, 0. A stem asked
  // twice is kept twice, so its file is written twice under one map entry.
  std::vector<std::size_t> positions;
  if (job.stems.empty()) {
    for (std::size_t i = 0; i < model.stems.size(); ++i) positions.push_back(i);
    return positions;
  }
  for (const auto& stem : job.stems) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < model.stems.size() && !found; ++i)
      if (model.stems[i] == stem) found = i;
    if (!found) return std::unexpected(text::fill("{} gives no {} stem", job.model, stem));
    positions.push_back(*found);
  }
  return positions;
}

// The separation's progress call: waits while paused (polling every 100 ms), then stops on cancel
// or reports the fraction.
models::Progress progress_lines(const ControlFlags& flags) {
  // Holds the flags by reference, so they must outlive the returned function.
  return [&flags](float fraction) {
    auto paused = [&] { return flags.pause.load(std::memory_order_relaxed); };
    auto cancelled = [&] { return flags.cancel.load(std::memory_order_relaxed); };
    while (paused()) {
      // Without this check, a job cancelled while still paused would wait here for a resume.
      if (cancelled()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!paused()) break;
    }
    if (cancelled()) return false;
    status::say(status::separating(fraction));
    // Reads the flag again so that a cancel arriving while the line was written stops the work
    // before another piece.
    return !cancelled();
  };
}

RunOutcome cancelled_run() {
  RunOutcome outcome;
  outcome.cancelled = true;
  return outcome;
}

}  // namespace

std::expected<RunOutcome, std::string> run(Job job, const ControlFlags& flags) {
  const auto model = models::parse(job.model);
  if (!model) return std::unexpected(text::fill("unknown model {}", job.model));
  const auto& info = models::info(*model);
  // Resolved before anything is loaded, so an unknown stem is refused without the cost of opening
  // the model.
  const auto positions = stem_positions(job, info);
  if (!positions) return std::unexpected(positions.error());
  const auto threads = resolve_threads(job.threads, std::thread::hardware_concurrency());

  status::say(status::loading());
  if (auto loaded = runtime::init(job.runtime); !loaded) return std::unexpected(loaded.error());
  const auto model_path = (std::filesystem::path(job.models_dir) / std::string(info.file)).string();
  // Needs the init above, as open refuses when no library is loaded. An absent accelerator
  // compares unequal to "system" and gives false.
  auto network = runtime::OnnxNetwork::open(model_path, threads, job.accelerator == "system");
  if (!network)
    return std::unexpected(
        text::fill("{} — not enough memory on this computer? Run it on the server instead.", network.error()));
  auto song = audio::read(job.input);
  if (!song) return std::unexpected(std::move(song).error());

  auto separation = models::separate(*model, *network, *song, progress_lines(flags));
  if (!separation) return std::unexpected(std::move(separation).error());
  // Must come before the writing loop: a cancelled separation holds no stems to index.
  if (separation->cancelled) return cancelled_run();

  std::error_code failed;
  std::filesystem::create_directories(job.output_dir, failed);
  if (failed) return std::unexpected(text::fill("cannot write to {}: {}", job.output_dir, failed.message()));

  RunOutcome outcome;
  const std::size_t count = positions->size();
  for (std::size_t i = 0; i < count; ++i) {
    // Files written before a cancel stay in the folder, though the outcome does not list them.
    if (flags.cancel.load(std::memory_order_relaxed)) return cancelled_run();
    // Counts the files already finished: four stems report 0, 0.25, 0.5 and 0.75.
    status::say(status::writing(static_cast<float>(i) / static_cast<float>(count)));
    const std::string stem(info.stems[(*positions)[i]]);
    const auto path = (std::filesystem::path(job.output_dir) / (stem + ".flac")).string();
    if (auto written = audio::write_flac(path, separation->stems[(*positions)[i]]); !written)
      return std::unexpected(written.error());
    outcome.stems[stem] = path;
  }
  outcome.seconds = static_cast<double>(song->frames()) / audio::kRate;
  return outcome;
}

}  // namespace orvalune_ml
