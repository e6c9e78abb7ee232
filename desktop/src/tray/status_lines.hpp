// status_lines: the four engine lines of the tray menu ("engine", "audio", "midi", "pages") and
// the status-line thread that rewrites them every 2 s from what the engine shows.
//
// The lines are written from the status window's own record (`orvalune_app::status_of`); the tray
// adds only what that record does not hold, the open pages' site labels.
//
// Threads: the status-line thread reads the engine one lock at a time and reaches the menu only
// through `TrayMenuPort`; the text functions are pure and run anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "status.hpp"
#include "tray/tray_port.hpp"

namespace native_engine::server {
class Shared;
}

namespace native_engine::tray {

// What the lines show of the engine's state; without an engine: the problem text and nothing else.
struct LineSource {
  orvalune_app::Status status;     // its problem, output, MIDI inputs and project lanes
  std::vector<std::string> sites;  // the open pages' site labels, by ascending connection id
};

struct StatusLines {
  std::string engine;
  std::string audio;
  std::string midi;
  std::string pages;
  bool operator==(const StatusLines&) const = default;
};

// "{n} {singular}" when n is 1, "{n} {plural}" otherwise.
std::string plural(std::uint64_t n, const std::string& singular, const std::string& plural_word);

StatusLines status_lines(const LineSource& source);

// Reads the engine's state through `status_of`, then the pages, each source under its own lock;
// broken locks give their defaults. `engine` none: only the problem text.
LineSource read_line_source(server::Shared* engine, std::optional<std::string> problem);

// The status-line thread's body: a pass at once, then one every 2 s, for ever. Holds the engine
// for its whole life.
void run_status_lines(std::shared_ptr<server::Shared> engine,
                      std::shared_ptr<Guarded<std::optional<std::string>>> problem,
                      std::shared_ptr<TrayMenuPort> menu);
// One pass: reads, then sets "engine", "audio", "midi" and "pages" in that order.
void update_status_lines(server::Shared* engine, Guarded<std::optional<std::string>>& problem, TrayMenuPort& menu);

}  // namespace native_engine::tray
