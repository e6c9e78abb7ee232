/*
 * Each pass copies the problem text, gathers a `LineSource` from the engine, turns it into four
 * texts and hands them to the menu port. `status_lines` works on the gathered copy alone, so no
 * lock is needed while texts are built or sent.
 */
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
  const auto& status = source.status;
  StatusLines lines;
  // A problem hides the project line, even while a project is loaded.
  if (status.problem)
    lines.engine = *status.problem;
  else if (status.project_lanes)
    lines.engine = "Engine running · project with " + plural(*status.project_lanes, "track", "tracks");
  else
    lines.engine = "Engine running · waiting for Orvalune";

  // A rate of 0 counts as no output yet. The division is a whole-number one: 48000 shows as 48 and
  // 44100 as 44.
  lines.audio = status.sample_rate == 0
                    ? "Audio: starting…"
                    : text::fill("Audio: {} · {} kHz · {} frames", status.output_device, status.sample_rate / 1000,
                                 status.buffer_frames);
  lines.midi = status.midi_inputs.empty() ? "MIDI: no devices" : "MIDI: " + joined(status.midi_inputs);

  if (source.sites.empty()) {
    lines.pages = "Connected: no Orvalune tabs";
  } else {
    // A label equal to the one before it is left out; the count still counts every tab.
    std::vector<std::string> labels;
    // Only neighbours are compared: labels a, a, b, a show as "a, b, a" with 4 tabs.
    for (const auto& site : source.sites)
      if (labels.empty() || labels.back() != site) labels.push_back(site);
    lines.pages = text::fill("Connected: {} · {}", plural(source.sites.size(), "tab", "tabs"), joined(labels));
  }
  return lines;
}

LineSource read_line_source(server::Shared* engine, std::optional<std::string> problem) {
  LineSource source{orvalune_app::status_of(engine, std::move(problem)), {}};
  if (!engine) return source;
  for (auto& page : engine->pages.connections->list()) source.sites.push_back(std::move(page.site));
  return source;
}

void update_status_lines(server::Shared* engine, Guarded<std::optional<std::string>>& problem, TrayMenuPort& menu) {
  std::optional<std::string> copied;
  // The lock is let go at the end of this statement, before the engine is read; if it cannot be
  // taken, the text stays empty and no problem is shown.
  if (auto text = problem.lock()) copied = **text;
  const auto lines = status_lines(read_line_source(engine, std::move(copied)));
  // The ids must equal those of the menu's items, since `QtTray` silently ignores an id it does
  // not find.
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
    // The wait follows the pass, so the period is 2 s plus the time the pass takes.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

}  // namespace native_engine::tray
