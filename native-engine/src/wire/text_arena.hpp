// wire::TextArena: where a parsed document keeps the strings whose escapes it decoded, end to end
// in a few blocks instead of one allocation each. A kept text never moves, also when the arena is
// moved. Threads: one owner. Allocates (blocks double in size, from 256 bytes up to 1 MiB; a larger
// text gets a block of its own).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace native_engine::wire {

class TextArena {
public:
  // A copy of `text` that lives as long as the arena.
  std::string_view keep(std::string_view text);

private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused end of the last block
  std::size_t room_ = 0;
  std::size_t next_block_ = 256;
};

}  // namespace native_engine::wire
