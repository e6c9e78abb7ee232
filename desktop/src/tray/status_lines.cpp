#include "tray/status_lines.hpp"

#include <chrono>
#include <thread>

#include "base/text.hpp"
#include "server/connections.hpp"
#include "server/server.hpp"

namespace native_engine::tray {
namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

}  // namespace

std::string plural(std::uint64_t n, const std::string& singular, const std::string& plural_word) {
  return text::fill("{} {}", n, n == 1 ? singular : plural_word);
}

StatusLines status_lines(const LineSource& source) {
  StatusLines lines;
  if (source.problem)
    lines.engine = *source.problem;
  else if (source.project_lanes)
    lines.engine = "Engine running · project with " + plural(*source.project_lanes, "track", "tracks");
  else
    lines.engine = "Engine running · waiting for Orvalune";

  lines.audio = source.sample_rate == 0
                    ? "Audio: starting…"
                    : text::fill("Audio: {} · {} kHz · {} frames", source.output_device, source.sample_rate / 1000,
                                 source.buffer_frames);
  lines.midi = source.midi_inputs.empty() ? "MIDI: no devices" : "MIDI: " + joined(source.midi_inputs);

  if (source.sites.empty()) {
    lines.pages = "Connected: no Orvalune tabs";
  } else {
    // A label equal to the one before it is left out; the count still counts every tab.
    std::vector<std::string> labels;
    for (const auto& site : source.sites)
      if (labels.empty() || labels.back() != site) labels.push_back(site);
    lines.pages = text::fill("Connected: {} · {}", plural(source.sites.size(), "tab", "tabs"), joined(labels));
  }
  return lines;
}

LineSource read_line_source(server::Shared* engine, std::optional<std::string> problem) {
  LineSource source;
  source.problem = std::move(problem);
  if (!engine) return source;
  if (auto info = engine->audio.info->lock()) {
    source.output_device = (*info)->device;
    source.sample_rate = (*info)->sample_rate;
    source.buffer_frames = (*info)->frames;
  }
  std::vector<std::string> connected;
  if (auto inputs = engine->midi_inputs->lock()) connected = **inputs;
  source.midi_inputs = engine->midi->describe(connected);
  if (auto document = engine->project.document.lock(); document && **document)
    source.project_lanes = (**document)->lanes.size();
  for (auto& page : engine->pages.connections->list()) source.sites.push_back(std::move(page.site));
  return source;
}

void update_status_lines(server::Shared* engine, Guarded<std::optional<std::string>>& problem, TrayMenuPort& menu) {
  std::optional<std::string> copied;
  if (auto text = problem.lock()) copied = **text;
  const auto lines = status_lines(read_line_source(engine, std::move(copied)));
  menu.set_text("engine", lines.engine);
  menu.set_text("audio", lines.audio);
  menu.set_text("midi", lines.midi);
  menu.set_text("pages", lines.pages);
}

void run_status_lines(std::shared_ptr<server::Shared> engine,
                      std::shared_ptr<Guarded<std::optional<std::string>>> problem,
                      std::shared_ptr<TrayMenuPort> menu) {
  while (true) {
    update_status_lines(engine.get(), *problem, *menu);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

}  // namespace native_engine::tray
