#include "orderly_end.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "base/threads.hpp"
#include "device/jack_presence.hpp"

namespace orvalune_app {
namespace {

constexpr int ending_signals[] = {SIGTERM, SIGINT, SIGHUP};

// The signal handler only hands the signal's number to the ending thread: nothing else it might
// do is safe inside a handler.
int signal_pipe[2] = {-1, -1};

void hand_on(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  (void)!::write(signal_pipe[1], &number, 1);
  errno = saved;
}

[[noreturn]] void end_by(int signal) {
  native_engine::jack_presence::hold_for_exit();
  std::fflush(nullptr);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  std::_Exit(128 + signal);  // only if the signal was blocked in this thread
}

}  // namespace

void end_on_signals() {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
    native_engine::log::failure("app", "signals end the program at once: no pipe for them");
    return;
  }
  auto started = native_engine::threads::spawn("signals", "app", [] {
    unsigned char number = 0;
    while (true) {
      const auto got = ::read(signal_pipe[0], &number, 1);
      if (got == 1) end_by(number);
      if (got < 0 && errno == EINTR) continue;
      return;
    }
  });
  if (!started) {
    native_engine::log::failure("app", "signals end the program at once: " + started.error());
    return;
  }
  struct sigaction action {};
  action.sa_handler = &hand_on;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : ending_signals) ::sigaction(signal, &action, nullptr);
}

void end_process(int code) {
  native_engine::jack_presence::hold_for_exit();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace orvalune_app
