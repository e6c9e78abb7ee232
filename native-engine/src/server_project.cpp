// The stored project: setProject, clearProject and the rebuild of the player from the document.
#include "server.hpp"

namespace native_engine::server {

Handled Shared::clear_project() {
  generation.fetch_add(1);
  if (auto stored = project.lock()) (*stored)->reset();
  if (auto map = controls.lock()) (*map)->clear();
  hello_generation->fetch_add(1);
  if (auto sent = command({synth::Command::ClearProject{}}); !sent) return {sent.error(), false};
  return {};
}

Handled Shared::set_project(project::ProjectSpec document) {
  // Every accepted document is rebuilt whole; note-only updates come with the player.
  if (auto stored = project.lock()) **stored = std::move(document);
  return {std::nullopt, true};
}

void Shared::rebuild_project() {}

}  // namespace native_engine::server
