/*
 * Copies texts one after another into the last block, and opens a new block when a text does not
 * fit.
 */
#include "wire/text_arena.hpp"

#include <algorithm>
#include <cstring>

namespace native_engine::wire {

std::string_view TextArena::keep(std::string_view text) {
  if (text.size() > room_) {
    constexpr std::size_t largest_shared_block = std::size_t{1} << 20;
    const std::size_t bytes = std::max(text.size(), next_block_);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    // The room left in the earlier block is given up; texts kept there stay where they are.
    free_ = blocks_.back().get();
    room_ = bytes;
    next_block_ = std::min(next_block_ * 2, largest_shared_block);
  }
  char* kept = free_;
  if (!text.empty()) std::memcpy(kept, text.data(), text.size());
  free_ += text.size();
  room_ -= text.size();
  return {kept, text.size()};
}

}  // namespace native_engine::wire
