// vst3 memory stream: the host's IBStream over a byte list, through which plug-ins write and read
// their component and controller states.
//
// Threads: any; every call holds the stream's own lock. A lock left broken makes the stream answer
// kResultFalse and `bytes` empty. Reading, writing and `bytes` allocate.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/guarded.hpp"
#include "plugins/vst3/unknown.hpp"

namespace native_engine::plugins::vst3 {

class MemoryStream {
public:
  static constexpr const abi::Tuid& iid = abi::kIBStreamIid;

  // A stream over the bytes, positioned at 0, with one reference for the caller.
  static Ref<MemoryStream> make(std::vector<std::uint8_t> bytes = {});
  // A copy of all bytes, whatever the position; empty when the lock is broken.
  std::vector<std::uint8_t> bytes();
  abi::IBStream* stream() noexcept { return &iface; }

  explicit MemoryStream(std::vector<std::uint8_t> bytes);

  // The record that a plug-in sees; first, so that the interface pointer is the record's address.
  abi::IBStream iface;
  std::atomic<std::uint32_t> refs{1};

private:
  struct Calls;
  struct Content {
    std::vector<std::uint8_t> bytes;
    std::uint64_t position = 0;
  };
  Guarded<Content> content_;
};

}  // namespace native_engine::plugins::vst3
