#include "device/jack_shutdown.hpp"

#include <semaphore.h>

#include <cerrno>
#include <vector>

#include "base/guarded.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

namespace native_engine::audio::jack_shutdown {

// The watches that may still report, and the semaphore that wakes their reporter. Never
// destroyed: libjack's threads may post while the process exits.
struct Reporter {
  Guarded<std::vector<Watch*>> watches;  // guards the list; a report runs under it, so a watch
                                         // being destroyed waits for its own report to end
  sem_t wake{};

  static Reporter& get() {
    static auto* const reporter = [] {
      auto* made = new Reporter;
      ::sem_init(&made->wake, 0, 0);
      (void)threads::spawn("jack-watch", "audio", [made] { made->run(); });
      return made;
    }();
    return *reporter;
  }

  void run() {
    while (true) {
      while (::sem_wait(&wake) != 0 && errno == EINTR) {
      }
      auto list = watches.lock();
      if (!list) return;  // broken: nothing is reported any more
      for (auto at = (*list)->begin(); at != (*list)->end();) {
        Watch& watch = **at;
        if (!watch.due_.exchange(false, std::memory_order_acquire)) {
          ++at;
          continue;
        }
        try {
          const std::string reason = watch.reason_[0] ? text::repair_utf8(watch.reason_) : "no reason given";
          if (watch.report_)
            watch.report_(text::fill("the JACK server shut the {} down: {}", watch.what_, reason), watch.user_);
        } catch (...) {
          // A report that fails (no memory for its text) is dropped; the others still come.
        }
        at = (*list)->erase(at);  // a client is shut down once
      }
    }
  }

  void forget(Watch* watch) {
    if (auto list = watches.lock()) std::erase(**list, watch);
  }
};

Watch::Watch(Report report, void* user, std::string what) : report_(report), user_(user), what_(std::move(what)) {
  if (auto list = Reporter::get().watches.lock()) (*list)->push_back(this);
}

Watch::~Watch() { forget(); }

void Watch::forget() { Reporter::get().forget(this); }

void Watch::note_rt(const char* reason) noexcept {
  std::size_t length = 0;
  if (reason)
    for (; reason[length] && length + 1 < sizeof reason_; ++length) reason_[length] = reason[length];
  reason_[length] = '\0';
  due_.store(true, std::memory_order_release);
  ::sem_post(&Reporter::get().wake);  // async-signal-safe
}

}  // namespace native_engine::audio::jack_shutdown
