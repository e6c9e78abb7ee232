// publish and forward_midi: the two periodic tasks that turn what the audio side reports into
// messages for every page. Each tick is due a fixed period after the previous one; ticks that were
// missed fire at once, one after another.
//
// A tick that fails (an allocation that cannot be met, say) loses what it was doing and the task
// goes on at the next tick: every page keeps its stats and its MIDI. The first failure of a run of
// failing ticks is logged; a text that cannot be written is not sent at all.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <exception>
#include <span>

#include "device/audio_device.hpp"
#include "protocol/latency.hpp"
#include "base/log.hpp"
#include "midi/midi.hpp"
#include "plugins/audio_calls.hpp"
#include "server/server_tasks.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

namespace native_engine::server {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// A heap trim is under way on the pool: freed players between ticks need only one.
std::atomic<bool> trimming{false};

// Waits until the tick after `due` and moves `due` on by one period.
net::awaitable<void> next_tick(net::steady_timer& timer, Clock::time_point& due, Clock::duration period) {
  due += period;
  timer.expires_at(due);
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

// One task's failed ticks: the first of a run is logged, the rest of it only counted.
class TickFailures {
public:
  explicit TickFailures(std::string_view task) : task_(task) {}

  void failed(std::exception_ptr error) noexcept {
    if (failing_) return;
    failing_ = true;
    try {
      log::failure("server", text::fill("{} failed: {} — it goes on", task_, threads::reason_of(error)));
    } catch (...) {
      // The line itself could not be made; the task goes on all the same.
    }
  }
  void passed() noexcept { failing_ = false; }

private:
  std::string_view task_;
  bool failing_ = false;
};

// Sends the message's text to every page; nothing when it cannot be written.
void send_json(broadcast::Sender& sender, const protocol::ServerMessage& message) {
  if (auto text = json(message); !text.empty()) sender.send(std::move(text));
}

// What `publish` keeps between ticks.
struct Status {
  std::uint8_t voices = 0;
  float output_latency = 0;
  double position = 0;
  bool playing = false;
  std::uint64_t xruns = 0;
  latency::LatencyWindow latencies;
  std::uint32_t last_rate = 0;
  std::uint64_t last_hello = 0;
};

struct PublishLinks {
  Shared& shared;
  RingConsumer<audio::AudioReport>& reports;
  RingConsumer<project::Retired>& retired;
  Receiver<std::string>& failures;
  broadcast::Sender& sender;
  runtime::BlockingPool& pool;
};

void publish_tick(const std::shared_ptr<Shared>& shared, PublishLinks links, Status& status) {
  float load = 0;
  while (auto report = links.reports.try_pop()) {
    if (report->kind == 1) {
      status.latencies.record(report->value);
      continue;
    }
    status.voices = report->voices;
    status.output_latency = report->latency_ms;
    status.position = report->position;
    status.playing = report->playing;
    if (report->late) ++status.xruns;
    if (report->value > load) load = report->value;  // false for NaN, which never replaces it
  }
  status.xruns += audio::LOCK_MISSES.exchange(0);
  status.xruns += audio::OUTPUT_UNDERRUNS.exchange(0);
  const float input_peak = std::bit_cast<float>(shared->recorder.input->stats_peak->exchange(0));
  send_json(links.sender, {protocol::ServerMessage::Stats{status.voices, load, status.output_latency,
                                                         status.latencies.snapshot(), status.xruns, status.position,
                                                         status.playing, input_peak}});

  for (const auto& message : shared->pages.take_queued()) send_json(links.sender, message);

  // Players and note lists the audio thread dropped are freed here, off the audio thread. The
  // heap then gives a freed player's pages back to the system (a build on another pool thread
  // takes another arena, and would otherwise add to what the engine keeps), on the pool, as
  // trimming a large heap takes a while.
  bool freed_player = false;
  while (auto item = links.retired.try_pop()) freed_player = freed_player || std::holds_alternative<project::Retired::Player>(item->kind);
  if (freed_player && !trimming.exchange(true)) {
    links.pool.spawn([] {  // runs even when no new thread could start: it then waits for a busy one
      malloc_trim(0);
      trimming.store(false);
    });
  }
  if (auto failed = plugins::take_audio_failure())
    log::failure("plugins", text::fill("{} failed while it played — it stays silent", *failed));
  shared->project.send_unsent_player();  // a player that found the update ring full goes now

  std::uint32_t rate = 0;
  if (auto info = shared->audio.info->lock()) rate = (*info)->sample_rate;
  if (rate != status.last_rate) {
    status.last_rate = rate;
    links.pool.spawn([shared] { shared->project.rebuild(); });
  }

  while (auto failure = links.failures.try_receive())
    send_json(links.sender, {protocol::ServerMessage::Error{std::move(*failure)}});

  // Remembered once the hello is built, so that a tick that failed on it builds it again.
  if (const auto generation = shared->pages.hello_generation->load(); generation != status.last_hello) {
    send_json(links.sender, shared->hello());
    status.last_hello = generation;
  }
}

// One device event to the pages; false when it failed (it is then lost). Runs under the monitor
// list's lock, so a failure stays inside: unwinding through that lock would mark it broken and
// stop MIDI for good.
bool forward_event(Shared& shared, broadcast::Sender& sender, const midi::MonitorQueue& queue,
                   const midi::MonitorEvent& event, bool logging, TickFailures& failures) noexcept {
  try {
    const std::span<const std::uint8_t> bytes(event.bytes.data(), std::min<std::size_t>(event.len, 3));
    if (bytes.size() == 3 && (bytes[0] >> 4) == 9 && bytes[2] != 0) shared.saw_note(bytes[1], bytes[2], queue.name);
    if (logging) log::info("midi", text::fill("{} · {}", queue.name, midi::describe(bytes)));
    const auto time = shared.audio.clock->project_time_at(event.arrival);
    send_json(sender, {protocol::ServerMessage::Midi{queue.name, {bytes.begin(), bytes.end()}, time}});
    return true;
  } catch (...) {
    failures.failed(std::current_exception());
    return false;
  }
}

}  // namespace

net::awaitable<void> publish(std::shared_ptr<Shared> shared, RingConsumer<audio::AudioReport> reports,
                             RingConsumer<project::Retired> retired, Receiver<std::string> failures,
                             broadcast::Sender sender, runtime::BlockingPool& pool) {
  net::steady_timer timer(co_await net::this_coro::executor);
  Status status;
  status.last_hello = shared->pages.hello_generation->load();
  TickFailures failed_ticks("publish");
  auto due = Clock::now();
  while (true) {
    try {
      publish_tick(shared, {*shared, reports, retired, failures, sender, pool}, status);
      failed_ticks.passed();
    } catch (...) {
      failed_ticks.failed(std::current_exception());
    }
    co_await next_tick(timer, due, std::chrono::milliseconds(100));
  }
}

net::awaitable<void> forward_midi(std::shared_ptr<Shared> shared, broadcast::Sender sender) {
  net::steady_timer timer(co_await net::this_coro::executor);
  const bool logging = midi::log_enabled();
  TickFailures failed_ticks("forward_midi");
  auto due = Clock::now();
  while (true) {
    try {
      bool all_went = true;
      if (auto monitors = shared->midi_monitors->lock()) {
        for (auto& queue : **monitors) {
          for (int taken = 0; taken < 64; ++taken) {
            auto event = queue.events.try_pop();
            if (!event) break;
            all_went = forward_event(*shared, sender, queue, *event, logging, failed_ticks) && all_went;
          }
        }
      }
      if (all_went) failed_ticks.passed();
    } catch (...) {
      failed_ticks.failed(std::current_exception());
    }
    co_await next_tick(timer, due, std::chrono::milliseconds(2));
  }
}

}  // namespace native_engine::server
