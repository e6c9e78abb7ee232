// param_changes: `ParamChange` is one parameter change on its way from a plug-in's control side to
// its audio side, and `ParamChanges` the lock-free ring of 1024 per plug-in that carries it. The
// ring has one reader (the audio side, once per block) but several writers (a page's changes,
// automation, and for VST 3 the plug-in's own edits through its component handler), so its
// writing end sits behind one lock in `ParamChangeWriter`, which the writers share.
//
// Threads: `push` waits for the writing lock, which every writer holds for one push only;
// `try_push_rt` never waits and is the form the VST 3 host uses on the audio thread. Neither
// allocates. The reading end belongs to the audio side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/guarded.hpp"
#include "base/spsc_ring.hpp"

namespace native_engine::plugins {

struct ParamChange {
  std::uint32_t id = 0;
  double value = 0;  // VST 3: normalized, 0 to 1; CLAP: the plain value
};

inline constexpr std::size_t param_ring_size = 1024;

class ParamChangeWriter {
public:
  explicit ParamChangeWriter(RingProducer<ParamChange> ring) : ring_(std::move(ring)) {}
  ParamChangeWriter(const ParamChangeWriter&) = delete;
  ParamChangeWriter& operator=(const ParamChangeWriter&) = delete;

  // Queues the change; false, and the change dropped, when the ring is full or its lock broken.
  bool push(ParamChange change) {
    auto ring = ring_.lock();
    return ring && (*ring)->try_push(change);
  }
  // The same without waiting: also false while another writer holds the lock. Audio thread.
  bool try_push_rt(ParamChange change) noexcept {
    auto ring = ring_.try_lock();
    return ring && (*ring)->try_push(change);
  }
  // As `Guarded::mark_broken`: every later push is dropped.
  void mark_broken() noexcept { ring_.mark_broken(); }

private:
  Guarded<RingProducer<ParamChange>> ring_;
};

// Both ends of one plug-in's ring: the writing end to share, the reading end for the audio side.
struct ParamChanges {
  std::shared_ptr<ParamChangeWriter> writer;
  RingConsumer<ParamChange> reader;
};

inline ParamChanges make_param_changes(std::size_t capacity = param_ring_size) {
  auto [producer, consumer] = make_ring<ParamChange>(capacity);
  return {std::make_shared<ParamChangeWriter>(std::move(producer)), std::move(consumer)};
}

}  // namespace native_engine::plugins
