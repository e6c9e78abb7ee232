// clip_storage: the samples of one clip while it decodes, grown so that the memory it takes stays
// near the clip's final size. A vector that regrows holds its old and its new room at once (2.5
// times the samples when it grows by half); so the samples go into pieces instead: the first as
// long as the container says the clip is, further ones of an eighth of what came so far. At the
// end one piece is the clip; several are copied into one vector of the exact size, each piece
// freed once copied, so at most one piece is held twice (the whole clip only when it ran past a
// length reserved up front). What is held is taken from the clip's budget share before it is
// allocated.
//
// Threads: one decode's thread. Allocates; throws `OverBudget` when the share cannot grow and
// `std::bad_alloc` when memory runs out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <new>
#include <span>
#include <vector>

#include "media/clip_budget.hpp"

namespace native_engine::media {

// The budget has no room for the storage a decode needs next.
struct OverBudget {};

template <class Storage, class Convert>
class ClipStorage {
public:
  using Sample = typename Storage::value_type;

  // `convert` turns one float of a block into a stored sample. The share must outlive the storage.
  ClipStorage(ClipShare& share, Convert convert) : share_(share), convert_(convert) {}

  // Takes room for `samples` up front (the container's length). False, and nothing taken, when the
  // budget or memory cannot give it: the pieces then grow from small ones.
  bool try_reserve(std::size_t samples) {
    if (samples == 0 || !pieces_.empty() || !share_.grow(bytes(samples))) return false;
    try {
      pieces_.emplace_back().reserve(samples);
    } catch (const std::bad_alloc&) {
      pieces_.clear();
      share_.shrink(bytes(samples));
      return false;
    }
    return true;
  }

  void append(std::span<const float> stereo) {
    while (!stereo.empty()) {
      if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) add_piece(stereo.size());
      auto& piece = pieces_.back();
      const auto fits = std::min(stereo.size(), piece.capacity() - piece.size());
      std::transform(stereo.begin(), stereo.begin() + static_cast<std::ptrdiff_t>(fits), std::back_inserter(piece), convert_);
      size_ += fits;
      stereo = stereo.subspan(fits);
    }
  }

  std::size_t size() const noexcept { return size_; }

  // The samples in one vector; the room no sample took is given back when the budget has room for
  // the copy that takes.
  Storage finish() {
    if (pieces_.empty()) return {};
    if (pieces_.size() == 1) {
      Storage whole = std::move(pieces_.front());
      pieces_.clear();
      const auto room = whole.capacity();
      if (whole.size() != room && share_.grow(bytes(whole.size()))) {
        whole.shrink_to_fit();
        share_.shrink(bytes(room));
      }
      return whole;
    }
    // The new vector's pages are taken only as they are written, so its share grows piece by piece.
    Storage whole;
    whole.reserve(size_);
    for (auto& piece : pieces_) {
      if (!share_.grow(bytes(piece.size()))) throw OverBudget{};
      whole.insert(whole.end(), piece.begin(), piece.end());
      const auto room = piece.capacity();
      Storage().swap(piece);
      share_.shrink(bytes(room));
    }
    pieces_.clear();
    return whole;
  }

private:
  static std::size_t bytes(std::size_t samples) noexcept { return samples * sizeof(Sample); }

  void add_piece(std::size_t at_least) {
    // An eighth of what came so far: few pieces for a long clip, and little held twice at the end.
    const auto samples = std::max({at_least, size_ / 8, kSmallestPiece});
    if (!share_.grow(bytes(samples))) throw OverBudget{};
    try {
      pieces_.emplace_back().reserve(samples);
    } catch (...) {
      if (!pieces_.empty() && pieces_.back().capacity() == 0) pieces_.pop_back();
      share_.shrink(bytes(samples));
      throw;
    }
  }

  static constexpr std::size_t kSmallestPiece = 65536;  // samples: a third of a second at 96 kHz
  ClipShare& share_;
  Convert convert_;
  std::vector<Storage> pieces_;
  std::size_t size_ = 0;
};

}  // namespace native_engine::media
