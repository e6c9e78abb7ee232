/*
 * Keeps the state that audio rendering works on, the heard-time clock and the thread that takes
 * host requests. The host opens no device: it appends each request to a journal and then moves the
 * hello generation, and `requests_served` hands out a copy of that journal. A new rate or
 * SoundFont goes into the shared `SoundSource` as well as into `AudioState`, and then the General
 * MIDI player is rebuilt from both.
 */
#include "audio.hpp"

#include <mutex>

#include "input.hpp"
#include "log.hpp"
#include "threads.hpp"

namespace native_engine::audio {
namespace {

constexpr std::size_t block_floats = 8192;

// What the host threads were asked, for `requests_served`.
std::mutex journal_mutex;  // guards `journal`
std::vector<HostRequest> journal;

// The audio host thread: serves requests in order, checks the output when 2 s pass without one.
class Host {
public:
  Host(Receiver<HostRequest> requests, std::shared_ptr<std::atomic<std::uint64_t>> hello_generation)
      : requests_(std::move(requests)), hello_generation_(std::move(hello_generation)) {}

  // The deadline is worked out afresh on each pass, so the 2 s count from the last request or
  // timeout. A closed channel is the only way out of the loop.
  void run() {
    while (true) {
      auto [received, request] = requests_.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
      if (received == Received::closed) return;
      if (received == Received::timeout) continue;  // no output is open, so nothing to check
      serve(*request);
      // Moved after the journal entry is written, so whoever sees the new generation also finds
      // the request in the journal.
      hello_generation_->fetch_add(1);
    }
  }

private:
  void serve(const HostRequest& request) {
    std::lock_guard lock(journal_mutex);
    journal.push_back(request);
  }

  Receiver<HostRequest> requests_;
  std::shared_ptr<std::atomic<std::uint64_t>> hello_generation_;
};

}  // namespace

// Returns a copy, so the font stays alive for the caller after the lock is released. A lock that
// cannot be taken gives a default `Sound`.
SoundSource::Sound SoundSource::get() {
  auto sound = current.lock();
  if (!sound) return {};
  return **sound;
}

// Never waits: when the lock is busy this update is dropped and readers go on projecting from the
// previous one.
void HeardClock::publish(Instant heard, double seconds, bool playing) noexcept {
  auto access = state.try_lock();
  if (!access) return;
  (*access)->heard = heard;
  (*access)->seconds = seconds;
  (*access)->playing = playing;
}

// Adds the time elapsed since the published instant to its project time: 12.0 s heard at T gives
// 12.25 s for T + 250 ms. There is no answer before the first publish or while stopped.
std::optional<double> HeardClock::project_time_at(Instant moment) {
  Heard heard;
  {
    auto access = state.lock();
    if (!access) return std::nullopt;
    heard = **access;
  }
  if (!heard.heard || !heard.playing) return std::nullopt;
  return heard.seconds + std::chrono::duration<double>(moment - *heard.heard).count();
}

AudioState::AudioState(RingConsumer<synth::Command> commands, RingProducer<AudioReport> reports,
                       RingConsumer<project::ProjectUpdate> updates, RingProducer<project::Retired> retired)
    : AudioState(std::move(commands), std::move(reports), std::move(updates), std::move(retired), meter::meter()) {}

// Takes the meter as a pair so that `tap` and `meter` are the two ends of one `meter::meter()`
// call.
AudioState::AudioState(RingConsumer<synth::Command> commands, RingProducer<AudioReport> reports,
                       RingConsumer<project::ProjectUpdate> updates, RingProducer<project::Retired> retired,
                       std::pair<meter::MeterTap, std::shared_ptr<meter::OutputMeter>> meters)
    : commands(std::move(commands)), reports(std::move(reports)), updates(std::move(updates)),
      retired(std::move(retired)), live_buffer(block_floats, 0.0f), monitor_buffer(block_floats, 0.0f),
      clock(std::make_shared<HeardClock>()), tap(std::move(meters.first)), meter(std::move(meters.second)),
      sound(std::make_shared<SoundSource>()) {}

void AudioState::prepare_for(std::uint32_t new_rate) {
  synth.set_sample_rate(static_cast<float>(new_rate));
  // Set before `rebuild_gm`, which builds the player for this rate.
  rate = new_rate;
  if (auto current = sound->current.lock()) (*current)->rate = rate;
  rebuild_gm();
  last_callback.reset();
  callbacks = 0;
}

void AudioState::install_font(std::shared_ptr<const keldra::SoundFont> new_font) {
  // Copied here before the move below; the other order would publish an empty pointer.
  if (auto current = sound->current.lock()) (*current)->font = new_font;
  font = std::move(new_font);
  rebuild_gm();
}

// The result is built in a local and assigned even when creation fails, so a player for an old
// font or rate never stays behind. The chosen program is then set again, since a new player does
// not know it.
void AudioState::rebuild_gm() {
  std::optional<gm::GmPlayer> player;
  if (font) {
    auto made = gm::GmPlayer::create(font, rate);
    if (made) player.emplace(std::move(*made));
    else log::failure("gm", made.error());
  }
  gm = std::move(player);
  if (gm && use_gm) gm->set_program(gm_program, gm_bank);
}

void AudioState::all_notes_off() {
  if (player) player->live_notes_off();
  synth.hard_reset();
  if (gm) gm->all_notes_off();
}

namespace clock_ms {
// The origin is fixed by the first call, and initialising a local static is safe across threads.
std::chrono::steady_clock::time_point start() noexcept {
  static const auto origin = std::chrono::steady_clock::now();
  return origin;
}
std::uint64_t since_start(std::chrono::steady_clock::time_point moment) noexcept {
  const auto origin = start();
  // Also covers a moment taken before the first call, which would otherwise be negative and wrap
  // to a huge unsigned value.
  if (moment <= origin) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(moment - origin).count());
}
}  // namespace clock_ms

Sender<HostRequest> spawn_host(std::shared_ptr<Guarded<AudioState>>, std::shared_ptr<Guarded<EngineInfo>>,
                               std::shared_ptr<input::InputHub>,
                               std::shared_ptr<std::atomic<std::uint64_t>> hello_generation, Sender<std::string>) {
  auto [sender, receiver] = make_channel<HostRequest>();
  auto host = std::make_shared<Host>(std::move(receiver), std::move(hello_generation));
  // The lambda's copy of the pointer keeps the host alive for as long as the thread runs.
  threads::spawn_or_end("audio-host", "audio", "the audio host thread starts", [host] { host->run(); });
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(sender);
}

std::vector<HostRequest> requests_served() {
  std::lock_guard lock(journal_mutex);
  return journal;
}

}  // namespace native_engine::audio
