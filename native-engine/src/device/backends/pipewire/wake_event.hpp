// wake_event: the device's event of the endpoint API over an eventfd, so PipeWire's process
// callback can signal the engine's output thread without a lock: a signal is one non-blocking
// write, a wait one poll and read.
//
// Threads: `signal_rt` from any thread, the audio thread included; `wait` on the output thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "device/backends/endpoint.hpp"

namespace native_engine::pipewire {

class WakeEvent final : public wasapi_low::Event {
 public:
  // The system's text when no eventfd can be made.
  static std::expected<std::shared_ptr<WakeEvent>, std::string> make();
  ~WakeEvent() override;
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  bool wait(std::chrono::milliseconds timeout) noexcept override;
  // Sets the event; signals while it is set merge into one, as an auto-reset event's do.
  void signal_rt() noexcept;

 private:
  explicit WakeEvent(int fd) noexcept : fd_(fd) {}
  int fd_;
};

}  // namespace native_engine::pipewire
