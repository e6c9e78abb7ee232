// Recording takes: arming, the take-writer thread, finishing a take and handing it out.
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "server/recorder.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "server/connections.hpp"
#include "wire/writer.hpp"

namespace native_engine::server {
namespace {

constexpr auto drain_interval = std::chrono::milliseconds(50);
constexpr auto in_flight_wait = std::chrono::milliseconds(30);  // capture buffers on their way
// The longest the end of a take waits for a capture buffer being written (a stalled callback).
constexpr auto in_flight_limit = std::chrono::seconds(2);
constexpr auto in_flight_poll = std::chrono::milliseconds(1);
// The longest a stopped take waits for frames captured before the stop; a source that keeps them
// longer loses its take's end.
constexpr auto longest_in_flight = std::chrono::seconds(3);
constexpr const char* another_page_records = "Another page is recording a take";

// One step of the take-writer: the waiting capture into the take. Lock order: writer, then ends
// (then the clock, inside `drain`). A broken lock skips the step.
void drain_take(input::InputHub& hub, audio::HeardClock& clock) {
  auto writer = hub.writer.lock();
  if (!writer) return;
  auto ends = hub.ends.lock();
  if (!ends) return;
  if (**writer && **ends) (**writer)->drain(***ends, clock);
}

// Waits, after the take was disarmed, until the capture callback is out of the buffer it may have
// been writing with the take still armed, so that buffer is in the rings before the last drain.
void wait_for_capture_in_flight(input::InputHub& hub) {
  std::shared_ptr<input::CaptureProgress> progress;
  {
    auto ends = hub.ends.lock();
    if (!ends || !**ends) return;
    progress = (**ends)->progress;
  }
  std::this_thread::sleep_for(in_flight_wait);
  const auto limit = std::chrono::steady_clock::now() + in_flight_limit;
  while (progress->writing.load() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(in_flight_poll);
}

// The frames the capture dropped for the take ending now, none when no input is open.
std::uint64_t dropped_frames(input::InputHub& hub) {
  auto ends = hub.ends.lock();
  if (!ends || !**ends) return 0;
  return (**ends)->progress->dropped.load(std::memory_order_relaxed);
}

}  // namespace

Recorder::Recorder(AudioLink& audio, Pages& pages, std::shared_ptr<input::InputHub> hub)
    : input(std::move(hub)), audio_(audio), pages_(pages) {}

Recorder::~Recorder() {
  std::lock_guard steps(steps_);
  end_writer_thread();
}

void Recorder::end_writer_thread() {
  if (!writer_thread_.joinable()) return;
  {
    std::lock_guard wake(writer_wake_mutex_);
    writer_stop_ = true;
  }
  writer_wake_.notify_all();
  writer_thread_.join();
}

bool Recorder::may_act_for(std::uint64_t owner, std::uint64_t page) {
  return page == 0 || owner == 0 || owner == page || !pages_.connections->connected(owner);
}

void Recorder::finish() {
  if (input->armed->load() == 0) return;
  const auto stopped_at = std::chrono::steady_clock::now();
  end_writer_thread();
  {
    auto writer = input->writer.lock();
    if (writer && **writer) (**writer)->stopped_at = stopped_at;
  }
  // The take stays armed until the frames captured before the stop came: a source with a long
  // latency hands them over that much later.
  // It waits as long as buffers took to come so far, and gives up beyond that: a capture that
  // stopped altogether must not hold the stop.
  for (;;) {
    std::this_thread::sleep_for(in_flight_wait);
    drain_take(*input, *audio_.clock);
    auto writer = input->writer.lock();
    if (!writer || !**writer || (**writer)->has_all_frames()) break;
    const auto waited = std::chrono::steady_clock::now() - stopped_at;
    if (waited > longest_in_flight || waited > (**writer)->longest_lag + 3 * in_flight_wait) break;
  }
  input->armed->store(0);
  wait_for_capture_in_flight(*input);
  drain_take(*input, *audio_.clock);
  const std::uint64_t dropped = dropped_frames(*input);
  std::optional<input::TakeWriter> writer;
  {
    auto cell = input->writer.lock();
    if (!cell) return;
    writer = std::exchange(**cell, std::nullopt);
  }
  if (!writer) return;
  writer->settle(dropped);
  const auto lane = writer->name;
  const auto rate = writer->rate;
  if (auto take = std::move(*writer).finish()) {
    const auto id = text::fill("take-{}", take_counter.fetch_add(1) + 1);
    const protocol::ServerMessage::Take announced{id, lane, take->start, rate, take->samples.size() / 2};
    auto wav = media::wav_24(*take);
    take.reset();
    // Stored before it is announced, so a page that answers `take` with `fetchTake` finds it.
    if (auto store = takes.lock()) (**store)[id] = KeptTake{std::move(wav), recording_page_};
    pages_.notify({announced});
  } else {
    pages_.notify({protocol::ServerMessage::Error{text::fill("Nothing was recorded on {}: the transport did not run", text::echo(lane))}});
  }
  pages_.changed();
}

std::optional<std::string> Recorder::start(std::string lane, bool free, std::uint64_t page) {
  std::uint32_t rate = 0;
  {
    auto open = input->info.lock();
    if (!open || !**open) return "Open the audio input first";
    rate = (**open)->sample_rate;
  }
  std::lock_guard steps(steps_);
  if (input->armed->load() != 0 && !may_act_for(recording_page_, page)) return another_page_records;
  finish();
  {
    auto ends = input->ends.lock();
    if (!ends) return "The engine is not running";
    if (**ends) (**ends)->clear();
  }
  {
    auto writer = input->writer.lock();
    if (!writer) return "The engine is not running";
    **writer = input::TakeWriter::create(std::move(lane), rate, free);
    (**writer)->armed_at = std::chrono::steady_clock::now();
  }
  // A new arming number: the capture side counts this take's frames from its own first buffer,
  // even when no buffer came while the previous take was disarmed.
  recording_page_ = page;
  input->armed->store(++armings_);
  pages_.changed();
  end_writer_thread();  // `finish` has joined it already; assigning over a running one would end the program
  {
    std::lock_guard wake(writer_wake_mutex_);
    writer_stop_ = false;
  }
  // It never finishes the take (that is `finish`'s), which ends and joins it first.
  auto started = threads::start("take-writer", "input", [this, hub = input, clock = audio_.clock] {
    std::unique_lock wake(writer_wake_mutex_);
    while (!writer_wake_.wait_for(wake, drain_interval, [&] { return writer_stop_; })) {
      wake.unlock();
      drain_take(*hub, *clock);
      wake.lock();
    }
  });
  // The recording stays armed; a later `recordStop` finishes it.
  if (!started) return text::fill("Could not record: {}", started.error());
  writer_thread_ = std::move(*started);
  return std::nullopt;
}

std::optional<std::string> Recorder::stop(std::uint64_t page) {
  std::lock_guard steps(steps_);
  if (input->armed->load() != 0 && !may_act_for(recording_page_, page)) return another_page_records;
  finish();
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> Recorder::take_file(std::string_view id, std::uint64_t page) {
  std::vector<std::uint8_t> wav;
  {
    auto store = takes.lock();
    if (!store) return std::nullopt;
    auto found = (*store)->find(std::string(id));
    if (found == (*store)->end()) return std::nullopt;
    // The registry lock is a leaf: taken inside this one and released at once.
    if (!may_act_for(found->second.page, page)) return std::nullopt;
    wav = std::move(found->second.wav);
    (*store)->erase(found);
  }
  wire::Writer header;
  header.begin_object().member("id", id).end_object();
  const auto& head = header.text();
  const auto length = static_cast<std::uint32_t>(head.size());
  std::vector<std::uint8_t> frame;
  frame.reserve(8 + head.size() + wav.size());
  frame.insert(frame.end(), {'T', 'A', 'K', 'E'});
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  frame.insert(frame.end(), head.begin(), head.end());
  frame.insert(frame.end(), wav.begin(), wav.end());
  return frame;
}

void Recorder::keep_take(std::string id, std::vector<std::uint8_t> frame, std::uint64_t page) {
  if (frame.size() < 8) return;
  const std::size_t length = frame[4] | frame[5] << 8 | frame[6] << 16 | std::size_t{frame[7]} << 24;
  if (frame.size() - 8 < length) return;
  frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(8 + length));  // the WAV alone
  const std::uint64_t owner = page != 0 && pages_.connections->connected(page) ? page : 0;
  if (auto store = takes.lock()) (**store).try_emplace(std::move(id), KeptTake{std::move(frame), owner});
}

}  // namespace native_engine::server
