// recorder: the audio input as the pages and the desktop shell hold it, and the takes recorded
// from it. `start` arms the capture into a take and starts the "take-writer" thread that empties
// the capture rings every 50 ms; `stop` finishes the take and keeps its 24-bit WAV until a page
// fetches it as a "TAKE" frame. A take belongs to the page that records it: while that page is
// connected, only it stops or restarts the recording and only it fetches the take. Page 0 is the
// engine itself, which may do either.
//
// Threads: any but the audio thread; `start` and `stop` block (they wait for capture buffers on
// their way and write the WAV), so they run on the blocking pool. Its locks nest as the engine's
// lock table says (server.hpp, at `Shared`): input->writer -> input->ends -> the heard clock, and
// takes -> the connection registry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/guarded.hpp"
#include "input/input.hpp"
#include "server/audio_link.hpp"
#include "server/pages.hpp"

namespace native_engine::server {

// What a page asks of the audio input.
struct InputRequest {
  struct Open {
    std::optional<std::string> device;
  };
  struct Close {};
  std::variant<Open, Close> kind;
};

class Recorder {
public:
  Recorder(AudioLink& audio, Pages& pages, std::shared_ptr<input::InputHub> input);
  // Waits for the take-writer thread of a take still armed; the take itself is not finished.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // A page's open or close request; the error text for the page.
  std::optional<std::string> input_request(std::uint64_t page, InputRequest request);
  // A page went away: its hold on the input ends.
  void release_input(std::uint64_t page);
  // The open and close rules without the holders' count: the input already open serves when no
  // device, or its own, is wanted; it closes only while the test is off and no page holds it.
  std::optional<std::string> open_input(std::optional<std::string> device);
  std::optional<std::string> close_input();
  // The desktop shell's input test.
  std::expected<void, std::string> test_input(bool on);
  void set_preferred_input(std::optional<std::string> name);

  // The error text for the page, or none.
  std::optional<std::string> start(std::string lane, bool free, std::uint64_t page = 0);
  // Ends the recording in progress, if any; its outcome goes to every page. The error text when
  // another page records it.
  std::optional<std::string> stop(std::uint64_t page = 0);
  // The whole "TAKE" frame of a kept take, which leaves the store; none for an unknown id, and for
  // a take whose page is still connected when another page asks.
  std::optional<std::vector<std::uint8_t>> take_file(std::string_view id, std::uint64_t page = 0);
  // Puts a take back under its id from the frame `take_file` gave, for a frame that could not be
  // sent, so a later fetch still finds it; it stays the page's while the page is connected.
  void keep_take(std::string id, std::vector<std::uint8_t> frame, std::uint64_t page = 0);

  // A finished take's WAV bytes and the page that recorded it (0: the engine's own).
  struct KeptTake {
    std::vector<std::uint8_t> wav;
    std::uint64_t page = 0;
  };

  const std::shared_ptr<input::InputHub> input;
  Guarded<std::map<std::string, KeptTake>> takes;  // take id -> the take
  std::atomic<std::uint64_t> take_counter{0};

private:
  // Ends the take in progress, if any; the caller holds `steps_`.
  void finish();
  // Wakes the take-writer thread and waits for it to end; the caller holds `steps_`.
  void end_writer_thread();
  // Whether `page` may act on something of `owner`'s: its own, the engine's, or a page's that has
  // gone.
  bool may_act_for(std::uint64_t owner, std::uint64_t page);

  AudioLink& audio_;
  Pages& pages_;
  // A start and a stop from different threads never interleave: a start between a stop's disarm
  // and its finish would clear the capture that take still needs and lose it.
  std::mutex steps_;

  std::uint64_t armings_ = 0;         // the last take's arming number (under `steps_`)
  std::uint64_t recording_page_ = 0;  // the page of the armed take (under `steps_`)
  // The take-writer thread of the armed take: one at a time, ended and joined (under `steps_`)
  // before the take finishes, so a quick restart never leaves the old one draining beside it.
  std::thread writer_thread_;
  std::mutex writer_wake_mutex_;  // guards `writer_stop_`
  std::condition_variable writer_wake_;
  bool writer_stop_ = false;
};

}  // namespace native_engine::server
