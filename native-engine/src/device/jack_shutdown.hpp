// jack_shutdown: tells a JACK stream's owner that the server shut the stream's client down. libjack
// calls a client's shutdown callback on one of its own threads (the process thread among them),
// where only what a signal handler may do is allowed, and the client must not be called: the
// callback notes the reason in the client's `Watch` and posts a semaphore; one reporting thread of
// this module, "jack-watch", then builds the text and calls the owner's report.
//
// Threads: a `Watch` is made and destroyed on the thread that opens and drops the stream; `note_rt`
// runs on libjack's thread; reports run on "jack-watch", one at a time.
#pragma once

#include <atomic>
#include <string>

namespace native_engine::audio::jack_shutdown {

// Told once, on "jack-watch", with the text of the shutdown; `user` as given to the watch.
using Report = void (*)(const std::string& text, void* user);

class Watch {
public:
  // `what` names the stream in the text ("output", "capture"). Starts "jack-watch" on the first
  // watch of the process; when it cannot start, shutdowns are noted and never reported.
  Watch(Report report, void* user, std::string what);
  // After it returns the report is not running and is never called.
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // libjack's thread: keeps the reason (cut to fit) and wakes the reporter. Only atomics and
  // sem_post: no lock, no allocation, nothing of the client.
  void note_rt(const char* reason) noexcept;
  // The stream is gone from its owner: no report comes any more, even for a shutdown noted later.
  void forget();

private:
  friend struct Reporter;
  Report report_;
  void* user_;
  std::string what_;
  std::atomic<bool> due_{false};
  char reason_[160]{};  // written before `due_` is set, read after it is taken
};

}  // namespace native_engine::audio::jack_shutdown
