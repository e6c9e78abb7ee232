// setMix: a page's live mix changes.
#include "server.hpp"

namespace native_engine::server {

Handled Shared::set_mix(protocol::ClientMessage::SetMix mix) {
  // The master volume goes live; lane, bus and insert changes come with the player.
  if (auto sent = command({synth::Command::SetMasterVolume{mix.master}}); !sent) return {sent.error(), false};
  return {};
}

}  // namespace native_engine::server
