// Shared::handle: every client message that a connection task does not serve itself ends here.
// Each kind changes the shared state, queues commands for the audio thread or asks the audio host,
// in the order below: a command is queued before the settings that describe it change, so `hello`
// never shows a choice the audio thread did not receive.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <type_traits>

#include "base64.hpp"
#include "log.hpp"
#include "media.hpp"
#include "presets.hpp"
#include "server.hpp"
#include "soundfont.hpp"
#include "text.hpp"

namespace native_engine::server {
namespace {

using protocol::ClientMessage;
using synth::Command;

// A refusal carries its text and never asks for a rebuild; an empty text in `Handled` is what
// marks success.
Handled error(std::string text) { return {std::move(text), false}; }
// Only setProject passes true; the other kinds leave the player as it stands.
Handled done(bool rebuild = false) { return {std::nullopt, rebuild}; }

// The queueing failure as the answer, or success.
Handled queued(const std::expected<void, std::string>& result) {
  return result ? done() : error(result.error());
}

// MIDI data bytes have seven bits, so a pitch of 200 becomes 127 instead of reading as a status
// byte.
std::uint8_t clamp_pitch(std::uint8_t pitch) { return std::min<std::uint8_t>(pitch, 127); }
std::uint8_t clamp_velocity(std::uint8_t velocity) {
  // The floor is 1 because a MIDI note-on with velocity 0 means note-off: a page's 0 still sounds,
  // as 1.
  return std::clamp<std::uint8_t>(velocity, 1, 127);
}

void log_browser(std::span<const std::uint8_t> bytes) {
  // The check comes first so that the description is not built for each note while the MIDI log is
  // off.
  if (midi::log_enabled()) log::info("browser", midi::describe(bytes));
}

// The position of the stored project's first lane with that id; none without a project.
std::optional<std::uint16_t> lane_position(Shared& shared, const std::optional<std::string>& lane) {
  // No lane, a failed lock, no stored project and an unknown id all give none, and callers queue
  // that as "no lane". The project lock is released on return.
  if (!lane) return std::nullopt;
  auto stored = shared.project.lock();
  if (!stored || !**stored) return std::nullopt;
  auto index = (**stored)->lane_index(*lane);
  // The audio command carries the position in 16 bits; a larger index gives none rather than
  // wrapping round to another lane.
  if (!index || *index > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*index);
}

}  // namespace

// The message is taken by value, so the branches may move strings and documents out of it. The
// visitor picks its branch at compile time by the exact type of the kind.
Handled Shared::handle(ClientMessage message) {
  return std::visit(
      [&](auto& kind) -> Handled {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, ClientMessage::SetBuffer>) {
          // 8 frames become 16 and 10000 become 4096; the clamped number is both saved and used
          // for the restart.
          const auto frames = std::clamp<std::uint32_t>(kind.frames, 16, 4096);
          save_preferred_frames(frames);
          return queued(restart(std::nullopt, frames));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetExclusiveOutput>) {
          // Saved before the restart, whose arguments carry neither a device nor a buffer size
          // here. If the restart fails, the page gets the error although the choice has been
          // handed over for saving.
          save_exclusive_output(kind.on);
          return queued(restart(std::nullopt, std::nullopt));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetOutputDevice>) {
          return queued(restart(std::move(kind.name), std::nullopt));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetPreset>) {
          const auto index = presets::preset_index(kind.name);
          // An unknown name returns here, before a command is queued or a setting touched.
          if (!index) return error(text::fill("No preset \"{}\"", kind.name));
          if (auto sent = command({Command::SetPreset{*index}}); !sent) return error(sent.error());
          if (auto current = settings.lock()) {
            (*current)->preset = *index;
            (*current)->gm.reset();
          }
          hello_generation->fetch_add(1);
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetVolume>) {
          // NaN compares false both ways and stays NaN through clamp; the synth treats it as silence.
          const float volume = std::min(std::max(kind.value, 0.0f), 1.0f);
          // Settings keep the volume only once the command is queued, so after a failure they
          // still hold the old one. Unlike a preset change, this does not move the hello
          // generation.
          if (auto sent = command({Command::SetVolume{volume}}); !sent) return error(sent.error());
          if (auto current = settings.lock()) (*current)->volume = volume;
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::NoteOn>) {
          // 0x90 is note-on for the first channel. Pitch 200 with velocity 0 gives 0x90, 127, 1,
          // and these same clamped bytes go to the log, the virtual keyboard and the audio thread.
          const std::uint8_t bytes[] = {0x90, clamp_pitch(kind.pitch), clamp_velocity(kind.velocity)};
          log_browser(bytes);
          keyboard.send(bytes);
          saw_note(bytes[1], bytes[2], "Orvalune");
          return queued(command({Command::NoteOn{bytes[1], bytes[2]}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::NoteOff>) {
          // The pitch is clamped as in noteOn, so a release finds its note: 200 was started as 127
          // and is ended as 127.
          const std::uint8_t bytes[] = {0x80, clamp_pitch(kind.pitch), 0x00};
          log_browser(bytes);
          keyboard.send(bytes);
          return queued(command({Command::NoteOff{bytes[1]}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::AllNotesOff>) {
          if (midi::log_enabled()) log::info("browser", "all notes off");
          // Controller 123 on the first channel, the standard MIDI "all notes off", tells the
          // programs listening to the virtual keyboard; the command below does it for the engine's
          // own synth.
          const std::uint8_t bytes[] = {0xB0, 0x7B, 0x00};
          keyboard.send(bytes);
          return queued(command({Command::AllNotesOff{}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetMidiThrough>) {
          if (auto sent = command({Command::SetMidiThrough{kind.enabled}}); !sent) return error(sent.error());
          if (auto current = settings.lock()) {
            // Compared before the field is overwritten, so repeating the current choice does not
            // cause a fresh hello.
            const bool changed = (*current)->midi_through != kind.enabled;
            (*current)->midi_through = kind.enabled;
            if (changed) hello_generation->fetch_add(1);
          }
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::UseGm>) {
          const std::uint8_t program = std::min<std::uint8_t>(kind.program, 127);
          // Only banks 0 and 128 get through: a request for bank 8 plays from bank 0.
          const std::uint16_t bank = kind.bank == 128 ? 128 : 0;
          if (auto sent = command({Command::UseGm{program, bank}}); !sent) return error(sent.error());
          // The preset index stays as it was; setPreset is the branch that empties `gm` again.
          if (auto current = settings.lock()) (*current)->gm = std::pair{program, bank};
          hello_generation->fetch_add(1);
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::ClearProject>) {
          generation.fetch_add(1);
          if (auto stored = project.lock()) (*stored)->reset();
          // This drops the map's shares only. A control that another handler got from
          // `plugin_control` lives until that handler lets go of it.
          if (auto map = controls.lock()) (*map)->clear();
          hello_generation->fetch_add(1);
          return queued(command({Command::ClearProject{}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetProject>) {
          // Every accepted document is rebuilt whole; note-only updates come with the player.
          if (auto stored = project.lock()) **stored = std::move(kind.project);
          // The rebuild is only requested through the flag; it is the caller's to carry out.
          return done(true);
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetMix>) {
          // The master volume goes live; lane, bus and insert changes come with the player.
          return queued(command({Command::SetMasterVolume{kind.master}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetLiveLane> ||
                             std::is_same_v<Kind, ClientMessage::SetMonitorLane>) {
          constexpr bool live = std::is_same_v<Kind, ClientMessage::SetLiveLane>;
          // Resolved before the routing lock is taken, so the project and routing locks are never
          // held together here.
          const auto index = lane_position(*this, kind.lane);
          // Routing remembers the lane's id while the command carries its position, which holds
          // only for the present project. An id the project does not know is remembered too, with
          // a command that carries none.
          if (auto route = routing.lock()) (live ? (*route)->live_lane : (*route)->monitor_lane) = kind.lane;
          if constexpr (live) return queued(command({Command::SetLiveLane{index}}));
          else return queued(command({Command::SetMonitorLane{index}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::RecordStart>) {
          return start_recording(std::move(kind.lane), kind.free);
        } else if constexpr (std::is_same_v<Kind, ClientMessage::RecordStop>) {
          // Succeeds even when nothing is armed, since stopping is then a no-op.
          stop_recording();
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetVirtualMidi>) {
          keyboard.set_enabled(kind.enabled);
          hello_generation->fetch_add(1);
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::ScanPlugins>) {
          // The scan finishes before the list is locked, so readers of the old list do not wait
          // for it.
          auto found = plugins::scan();
          if (auto list = plugins.lock()) **list = std::move(found);
          hello_generation->fetch_add(1);
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::PluginParams>) {
          auto control = plugin_control(kind.key);
          if (!control) return error(control.error());
          auto params = (*control)->params();
          // Gives up this handler's share of the plugin before the pages are notified; the
          // parameters are already in `params`.
          control->reset();
          notify({protocol::ServerMessage::PluginParams{std::move(kind.key), std::move(params)}});
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetPluginParam>) {
          auto control = plugin_control(kind.key);
          if (!control) return error(control.error());
          (*control)->set_param(kind.id, kind.value);
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::PluginState>) {
          auto control = plugin_control(kind.key);
          if (!control) return error(control.error());
          auto state = (*control)->state();
          control->reset();
          if (!state) return error("The plugin has no state to give");
          auto encoded = base64::encode(*state);
          // The cache is filled first because the notification below moves both the key and the
          // encoded text away.
          if (auto cache = plugin_states.lock()) (**cache)[kind.key] = encoded;
          notify({protocol::ServerMessage::PluginState{std::move(kind.key), std::move(encoded)}});
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::OpenPluginWindow>) {
          auto control = plugin_control(kind.key);
          if (!control) return error(control.error());
          std::optional<WindowOpener> opener;
          {
            // The opener is copied out and called after this block, so the lock is not held while
            // a window opens. A failed lock and an opener that was never installed get different
            // answers.
            auto installed = window_opener.lock();
            if (!installed) return error("The engine is not running");
            opener = **installed;
          }
          if (!opener) return error("Plugin windows open in the Orvalune app");
          (*opener)(std::move(*control), std::move(kind.title));
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::Play>) {
          // NaN needs its own test because std::max(NaN, 0.0) returns NaN. So NaN and -3 both play
          // from 0, while 2.5 stays 2.5.
          const double from = std::isnan(kind.from) ? 0.0 : std::max(kind.from, 0.0);
          return queued(command({Command::Play{from}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::Stop>) {
          return queued(command({Command::Stop{}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::OpenInput>) {
          // Pages reach the input through `input_request`, which counts them as holders; here the
          // open and close rules run alone, so no page is taken to hold the input.
          return {open_input(std::move(kind.device)), false};
        } else if constexpr (std::is_same_v<Kind, ClientMessage::CloseInput>) {
          return {close_input(), false};
        } else {
          // claimMidi, releaseMidi, fetchTake, runJob: the connection task serves them.
          return done();
        }
      },
      message.kind);
}

// Returns a share of its own, so the caller can use the control after the map's lock is released
// and even after the project is cleared. A failed lock is answered like an unknown key.
std::expected<std::shared_ptr<plugins::PluginControl>, std::string> Shared::plugin_control(std::string_view key) {
  auto map = controls.lock();
  if (map) {
    if (auto found = (*map)->find(std::string(key)); found != (*map)->end()) return found->second;
  }
  return std::unexpected(text::fill("No plugin {} in the project", key));
}

// ---- recording ----

Handled Shared::start_recording(std::string lane, bool free) {
  std::uint32_t rate = 0;
  {
    // The rate is copied out so that this lock is not held across `stop_recording`, which sleeps.
    // A refusal here leaves a recording already under way untouched.
    auto open = input->info.lock();
    if (!open || !**open) return error("Open the audio input first");
    rate = (**open)->sample_rate;
  }
  // Ends a take still armed before its writer is replaced below, and leaves `armed` false, so the
  // error returns that follow cannot leave recording on.
  stop_recording();
  {
    auto ends = input->ends.lock();
    if (!ends) return error("The engine is not running");
    if (**ends) (**ends)->clear();
  }
  {
    auto writer = input->writer.lock();
    if (!writer) return error("The engine is not running");
    input::TakeWriter take;
    take.name = std::move(lane);
    take.rate = rate;
    take.free = free;
    if (free) take.start = 0.0;
    **writer = std::move(take);
  }
  // Armed last, once the writer is in place, so whoever sees the flag set can find the take it
  // belongs to.
  input->armed->store(true);
  hello_generation->fetch_add(1);
  // The capture rings are drained into the take once the capture is connected.
  return done();
}

void Shared::stop_recording() {
  // The exchange lets just one of two simultaneous stops go on; the other, like a stop with
  // nothing armed, returns at once without the wait.
  if (!input->armed->exchange(false)) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // buffers still in flight
  std::optional<input::TakeWriter> taken;
  {
    auto writer = input->writer.lock();
    if (!writer) return;
    // Moving from an optional leaves it engaged with a hollow value, so the reset below is what
    // really empties the slot.
    taken = std::move(**writer);
    (*writer)->reset();
  }
  if (!taken) return;
  // No capture reaches the take yet, so nothing was recorded.
  notify({protocol::ServerMessage::Error{
      text::fill("Nothing was recorded on {}: the transport did not run", taken->name)}});
  hello_generation->fetch_add(1);
}

// Hands out a take once: it leaves the store here, and a second request for the id gets none. The
// frame is "TAKE", a 32-bit header length, the header with the id, then the WAV.
std::optional<std::vector<std::uint8_t>> Shared::take_file(std::string_view id) {
  std::vector<std::uint8_t> wav;
  {
    auto store = takes.lock();
    if (!store) return std::nullopt;
    auto found = (*store)->find(std::string(id));
    if (found == (*store)->end()) return std::nullopt;
    // Moved and erased under one lock, so two pages asking together cannot both get the take, and
    // the WAV is not copied while others wait.
    wav = std::move(found->second);
    (*store)->erase(found);
  }
  wire::Writer header;
  header.begin_object().member("id", id).end_object();
  const auto& head = header.text();
  const auto length = static_cast<std::uint32_t>(head.size());
  std::vector<std::uint8_t> frame;
  frame.reserve(8 + head.size() + wav.size());
  frame.insert(frame.end(), {'T', 'A', 'K', 'E'});
  // Low byte first: a header of 300 bytes (0x012C) is written as 2C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  frame.insert(frame.end(), head.begin(), head.end());
  frame.insert(frame.end(), wav.begin(), wav.end());
  return frame;
}

// ---- jobs ----

void Shared::run_job(jobs::JobTicket ticket) {
  const auto id = ticket.id;
  jobs.start(ticket);
  // No job runner is built in yet: every job ends failed with the same words as an unknown kind.
  const jobs::JobOutcome outcome{jobs::JobOutcome::Failed{text::fill("This Orvalune app cannot do \"{}\" jobs yet.", ticket.kind)}};
  jobs.end(id, outcome);
  // A reference into `outcome`, which must stay alive to the end, so the board, the log and the
  // page all get the same words.
  const auto& failed = std::get<jobs::JobOutcome::Failed>(outcome.kind);
  log::failure("jobs", text::fill("{} failed: {}", id, failed.text));
  notify({protocol::ServerMessage::Job{id, "failed", failed.text}});
}

// ---- binary frames ----

void receive_file(Shared& shared, std::span<const std::uint8_t> bytes) {
  // A tag counts only with its length field behind it, so the reads of bytes 4 to 7 below stay
  // inside the frame.
  const auto tagged = [&](const char* tag) { return bytes.size() >= 8 && std::memcmp(bytes.data(), tag, 4) == 0; };
  // A frame without a known tag is taken whole as a SoundFont. A real one starts with "RIFF", so
  // it is not mistaken for a tagged frame; anything else is refused by the upload's own check.
  if (!tagged("SFNT") && !tagged("CLIP")) {
    soundfont::upload(shared, bytes);
    return;
  }
  // Low byte first, as in `take_file`. The top byte is widened to unsigned before its shift, since
  // 0x80 and above would reach the sign bit of an int.
  const std::uint32_t length = bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (std::uint32_t(bytes[7]) << 24);
  // At least 8 bytes are certain here, so the subtraction cannot wrap.
  if (bytes.size() - 8 < length) return;  // the header runs past the end: dropped
  // With a header of 300 bytes the payload starts at byte 308; it may be empty.
  const auto payload = bytes.subspan(8 + std::size_t{length});
  if (tagged("SFNT")) {
    soundfont::upload(shared, payload);
    return;
  }
  auto header = protocol::ClipHeader::from_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data() + 8), length));
  if (!header) return;
  // The key is registered and the hello generation moved before the decoding, so pages can hear of
  // the clip while that still runs.
  shared.media->begin(header->key);
  shared.hello_generation->fetch_add(1);
  auto decoded = media::decode(std::vector<std::uint8_t>(payload.begin(), payload.end()), header->name);
  // A failure does not return: `finish` must follow each `begin`, and takes the error as the
  // clip's result. It is logged first because the result is moved away next.
  if (!decoded) log::failure("media", text::fill("{}: {}", header->name, decoded.error()));
  shared.media->finish(header->key, std::move(decoded));
  // Comes after `finish`, so the rebuild and the second hello both find the clip's final result.
  shared.rebuild_project();
  shared.hello_generation->fetch_add(1);
}

}  // namespace native_engine::server
