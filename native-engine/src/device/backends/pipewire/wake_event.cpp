/*
 * Uses an eventfd counter as an auto-reset event: signal_rt adds one to it, and wait polls until
 * it is non-zero, then reads it back to zero.
 */
#include "device/backends/pipewire/wake_event.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace native_engine::pipewire {

std::expected<std::shared_ptr<WakeEvent>, std::string> WakeEvent::make() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<WakeEvent>(new WakeEvent(fd));
}

WakeEvent::~WakeEvent() { ::close(fd_); }

bool WakeEvent::wait(std::chrono::milliseconds timeout) noexcept {
  pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
  const int waited = ::poll(&ready, 1, static_cast<int>(timeout.count()));
  if (waited <= 0) return false;
  std::uint64_t count = 0;
  // Three signals before a wait leave the counter at 3, and this single read takes all three.
  return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);  // resets it
}

void WakeEvent::signal_rt() noexcept {
  const std::uint64_t one = 1;
  // A full counter (never reached in practice) is still set: the failure changes nothing.
  (void)!::write(fd_, &one, sizeof one);
}

}  // namespace native_engine::pipewire
