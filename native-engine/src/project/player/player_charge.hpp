// PlayerCharge: the bytes a live player was estimated to take, counted in a total shared by every
// player of the engine for as long as that player exists, so that a new build can wait until the
// players let go of (fading, retired, never sent) are freed before it takes more.
//
// Threads: any; releasing is an atomic subtraction and the drop of a reference to the total, which
// the service keeps alive: no lock, no allocation, nothing freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace native_engine::project {

using PlayerTotal = std::atomic<std::size_t>;

class PlayerCharge {
public:
  PlayerCharge() = default;
  // Adds `bytes` to `total` until the charge ends.
  PlayerCharge(std::shared_ptr<PlayerTotal> total, std::size_t bytes) noexcept : total_(std::move(total)), bytes_(bytes) {
    if (total_) total_->fetch_add(bytes_);
  }
  PlayerCharge(PlayerCharge&& other) noexcept
      : total_(std::move(other.total_)), bytes_(std::exchange(other.bytes_, 0)) {}
  PlayerCharge& operator=(PlayerCharge&& other) noexcept {
    if (this != &other) {
      release();
      total_ = std::move(other.total_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  PlayerCharge(const PlayerCharge&) = delete;
  PlayerCharge& operator=(const PlayerCharge&) = delete;
  ~PlayerCharge() { release(); }

private:
  void release() noexcept {
    if (total_) total_->fetch_sub(bytes_);
    total_.reset();  // the total outlives every player (the service and each player share it)
    bytes_ = 0;
  }

  std::shared_ptr<PlayerTotal> total_;
  std::size_t bytes_ = 0;
};

}  // namespace native_engine::project
