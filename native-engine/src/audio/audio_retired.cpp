#include <utility>

#include "audio/audio.hpp"

namespace native_engine::audio {

void RetiredBacklog::retire(RingProducer<project::Retired>& ring, project::Retired item) noexcept {
  if (count_ == 0 && ring.try_push(std::move(item))) return;  // a refused item is left unmoved
  if (count_ < capacity) {
    items_[count_++].emplace(std::move(item));
    return;
  }
  // The callers keep room, so this is never reached; if it were, leaking a player is better than
  // freeing it (and its plug-ins) on the audio thread.
  if (auto* player = std::get_if<project::Retired::Player>(&item.kind)) static_cast<void>(player->player.release());
}

void RetiredBacklog::flush(RingProducer<project::Retired>& ring) noexcept {
  std::size_t sent = 0;
  while (sent < count_ && ring.try_push(std::move(*items_[sent]))) {
    items_[sent].reset();  // moved from: owns nothing
    ++sent;
  }
  if (sent == 0) return;
  std::move(items_.begin() + static_cast<std::ptrdiff_t>(sent), items_.begin() + static_cast<std::ptrdiff_t>(count_),
            items_.begin());
  for (std::size_t i = count_ - sent; i < count_; ++i) items_[i].reset();
  count_ -= sent;
}

void RetiredBacklog::take_kept(std::vector<project::Retired>& into) {
  into.reserve(into.size() + count_);
  for (std::size_t i = 0; i < count_; ++i) {
    into.push_back(std::move(*items_[i]));
    items_[i].reset();
  }
  count_ = 0;
}

}  // namespace native_engine::audio
