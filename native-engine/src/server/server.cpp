#include "server/server.hpp"

#include <cstdint>
#include <span>

#include "server/connections.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace native_engine::server {
namespace {

std::optional<std::filesystem::path> preference_file(std::string_view name) {
  auto folder = paths::config_folder();
  if (!folder) return std::nullopt;
  return *folder / "Orvalune" / name;
}

// The trimmed UTF-8 content of a preference file; none when it has no place or does not read.
std::optional<std::string> read_trimmed(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::nullopt;
  auto bytes = paths::read_whole(*file);
  if (!bytes) return std::nullopt;
  const std::string content(bytes->begin(), bytes->end());
  if (!text::is_valid_utf8(content)) return std::nullopt;
  return std::string(text::trim(content));
}

void write_whole(const std::optional<std::filesystem::path>& file, std::string_view content) {
  if (!file) return;
  // A preference that cannot be written is simply not remembered.
  (void)paths::replace_file(
      *file, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

}  // namespace

std::optional<std::filesystem::path> preferred_input_file() { return preference_file("input-device"); }
std::optional<std::filesystem::path> exclusive_output_file() { return preference_file("exclusive-output"); }
std::optional<std::filesystem::path> preferred_frames_file() { return preference_file("buffer-frames"); }

std::optional<std::string> load_preferred_input() {
  auto content = read_trimmed(preferred_input_file());
  if (!content || content->empty()) return std::nullopt;
  return content;
}

bool load_exclusive_output() { return read_trimmed(exclusive_output_file()) == "1"; }

std::optional<std::uint32_t> load_preferred_frames() {
  auto content = read_trimmed(preferred_frames_file());
  std::uint32_t frames;
  if (!content || !text::read_unsigned(*content, frames) || frames < 16 || frames > 4096) return std::nullopt;
  return frames;
}

void save_preferred_input(std::string_view device) { write_whole(preferred_input_file(), device); }
void save_exclusive_output(bool on) { write_whole(exclusive_output_file(), on ? "1" : "0"); }
void save_preferred_frames(std::uint32_t frames) { write_whole(preferred_frames_file(), std::to_string(frames)); }

// ---- shared state ----

Shared::Shared(Links links)
    : audio(std::move(links.audio)), commands(std::move(links.commands)), host(std::move(links.host)),
      info(std::move(links.info)), midi_inputs(std::move(links.midi_inputs)), midi(std::move(links.midi)),
      monitors(std::move(links.monitors)), hello_generation(std::move(links.hello_generation)),
      origins(std::move(links.origins)), updates(std::move(links.updates)), input(std::move(links.input)),
      clock(std::move(links.clock)), sound(std::move(links.sound)), keyboard(std::move(links.keyboard)),
      meter(std::move(links.meter)), connections(std::make_shared<connections::Connections>()) {}

std::expected<void, std::string> Shared::command(synth::Command command) {
  auto ring = commands.lock();
  if (!ring) return std::unexpected(std::string("The engine is not running"));
  if (!(*ring)->try_push(std::move(command))) return std::unexpected(std::string("The engine is busy; try again"));
  return {};
}

void Shared::notify(protocol::ServerMessage message) {
  if (auto queued = outbox.lock()) (*queued)->push_back(std::move(message));
}

void Shared::saw_note(std::uint8_t pitch, std::uint8_t velocity, std::string_view input_name) {
  if (auto last = last_note.lock()) **last = LastNote{std::string(input_name), pitch, velocity};
  notes_seen.fetch_add(1);
}

std::string json(const protocol::ServerMessage& message) {
  try {
    wire::Writer out(128);
    protocol::write(out, message);
    return std::move(out).take();
  } catch (...) {
    return {};
  }
}

}  // namespace native_engine::server
