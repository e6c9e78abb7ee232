// What an audio host was asked: a watch that a test gives the host (directly, or through the
// engine's start) and reads back, in the order served.
#pragma once

#include <mutex>
#include <vector>

#include "audio/audio.hpp"

namespace test_support {

class ServedRequests final : public native_engine::audio::RequestWatch {
public:
  void serving(const native_engine::audio::HostRequest& request) override {
    std::lock_guard guard(lock_);
    served_.push_back(request);
  }
  // A copy of every request served so far; any thread.
  std::vector<native_engine::audio::HostRequest> all() {
    std::lock_guard guard(lock_);
    return served_;
  }

private:
  std::mutex lock_;  // guards served_: the host thread adds, the test reads
  std::vector<native_engine::audio::HostRequest> served_;
};

}  // namespace test_support
