// A child process (a fork of the test) whose second thread is inside a libjack call when the
// process is told to end: the thread says "inside" as it takes the call, holds it for 300 ms and
// says " done" as it lets go. The test sees what the thread said and how the child ended.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>

#include "device/jack_presence.hpp"

namespace test_support {

struct Ending {
  std::function<void()> set_up = [] {};  // in the child, first
  std::function<void()> end = {};        // in the child once the call is held; none: it waits for `signal`
  int signal = 0;                        // sent by the test once the call is held
};

struct ChildEnd {
  std::string said;
  int status = 0;  // as waitpid gives it
};

inline ChildEnd end_during_library_call(const Ending& ending) {
  int said[2];
  if (::pipe(said) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(said[0]);
    ending.set_up();
    std::latch held(1);
    std::thread([fd = said[1], &held] {
      native_engine::jack_presence::LibraryCall call;
      (void)!::write(fd, "inside", 6);
      held.count_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)!::write(fd, " done", 5);
    }).detach();
    held.wait();
    if (ending.end) ending.end();
    else
      while (true) ::pause();
    ::_exit(99);  // the end did not end the process
  }
  ::close(said[1]);
  ChildEnd result;
  char buffer[64];
  bool signalled = false;
  for (ssize_t got; (got = ::read(said[0], buffer, sizeof buffer)) > 0;) {
    result.said.append(buffer, static_cast<std::size_t>(got));
    if (ending.signal != 0 && !signalled && result.said.starts_with("inside")) {
      signalled = true;
      ::kill(child, ending.signal);
    }
  }
  ::close(said[0]);
  ::waitpid(child, &result.status, 0);
  return result;
}

}  // namespace test_support
