/*
 * Builds the engine's shared state from the parts made at start-up, records the latest note-on and
 * turns server messages into JSON text.
 */
#include "server/server.hpp"

#include "server/connections.hpp"

namespace native_engine::server {

// Members are built in the order the class declares them, not the order written here: `project`
// and `recorder` take `audio` and `pages`, so those must stay declared before them.
Shared::Shared(Links links)
    : pages(std::move(links.hello_generation), std::move(links.origins)),
      audio(std::move(links.audio), std::move(links.commands), std::move(links.host), std::move(links.info),
            std::move(links.sound), std::move(links.clock), std::move(links.meter)),
      media(std::make_shared<media::MediaLibrary>(links.clip_memory)), soundfont_memory(links.soundfont_memory),
      separation_downloads(std::move(links.separation_downloads)),
      project(audio, pages, media, std::move(links.updates), links.project_memory, std::move(links.build_watch)), recorder(audio, pages, std::move(links.input)),
      midi_inputs(std::move(links.midi_inputs)), midi(std::move(links.midi)), midi_monitors(std::move(links.monitors)),
      keyboard(std::move(links.keyboard)) {}

void Shared::saw_note(std::uint8_t pitch, std::uint8_t velocity, std::string_view input_name) {
  // Made before the lock is taken: a copy that fails must not leave the record marked broken.
  LastNote note{std::string(input_name), pitch, velocity};
  if (auto last = last_note.lock()) **last = std::move(note);
  // Counted even when the lock is broken and the record keeps its older note.
  notes_seen.fetch_add(1);
}

std::string json(const protocol::ServerMessage& message) {
  try {
    wire::Writer out(128);
    protocol::write(out, message);
    return std::move(out).take();
  } catch (...) {
    // A page's `send_text` skips an empty text, so a failed write costs one message and not the
    // connection.
    return {};
  }
}

}  // namespace native_engine::server
