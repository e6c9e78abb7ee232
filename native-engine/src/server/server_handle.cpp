// Shared::handle: every client message that a connection task does not serve itself ends here.
// Each kind changes the shared state, queues commands for the audio thread or asks the audio host,
// in the order below: a command is queued before the settings that describe it change, so `hello`
// never shows a choice the audio thread did not receive.
#include <algorithm>
#include <cmath>
#include <thread>
#include <type_traits>

#include "base/log.hpp"
#include "synth/presets.hpp"
#include "server/server.hpp"
#include "base/text.hpp"

namespace native_engine::server {
namespace {

using protocol::ClientMessage;
using synth::Command;

// An error answer asks for no rebuild: the second field is the wish for a new project player, the
// first the text of the failure, empty on success.
Handled error(std::string text) { return {std::move(text), false}; }
Handled done(bool rebuild = false) { return {std::nullopt, rebuild}; }

// The queueing failure as the answer, or success.
Handled queued(const std::expected<void, std::string>& result) {
  // A full success still asks for no rebuild, since done() is called with its default.
  return result ? done() : error(result.error());
}

// MIDI data bytes carry seven bits, so 127 is the highest pitch: 200 becomes 127, 60 stays 60.
std::uint8_t clamp_pitch(std::uint8_t pitch) { return std::min<std::uint8_t>(pitch, 127); }
// The lower bound is 1 because MIDI reads a note-on with velocity 0 as a note-off; a key pressed
// with 0 must still sound.
std::uint8_t clamp_velocity(std::uint8_t velocity) {
  return std::clamp<std::uint8_t>(velocity, 1, 127);
}

void log_browser(std::span<const std::uint8_t> bytes) {
  // The description is built only while logging is on, so a played note costs no text otherwise.
  if (midi::log_enabled()) log::info("browser", midi::describe(bytes));
}

// The position of the stored project's first lane with that id; none without a project.
std::optional<std::uint16_t> lane_position(Shared& shared, const std::optional<std::string>& lane) {
  if (!lane) return std::nullopt;
  // The project stays locked until the function returns, so the index is read from one consistent
  // document.
  auto stored = shared.project.lock();
  // Two cases end here: a broken lock and a store that holds no project.
  if (!stored || !**stored) return std::nullopt;
  auto index = (**stored)->lane_index(*lane);
  // The audio command carries 16 bits. Position 65535 still fits; 65536 would wrap to 0 and pick
  // the wrong lane, so it counts as none.
  if (!index || *index > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*index);
}

}  // namespace

// The message is taken by value and visited by mutable reference, which lets the branches move
// strings and whole projects out of it.
Handled Shared::handle(ClientMessage message) {
  return std::visit(
      [&](auto& kind) -> Handled {
        using Kind = std::decay_t<decltype(kind)>;
        // The branch is chosen at compile time for each kind. A kind added without its own branch
        // lands in the last else and is answered with success.
        if constexpr (std::is_same_v<Kind, ClientMessage::SetBuffer>) {
          // A request for 8 frames becomes 16, one for 10000 becomes 4096. The clamped figure is
          // both saved and used for the restart.
          const auto frames = std::clamp<std::uint32_t>(kind.frames, 16, 4096);
          save_preferred_frames(frames);
          return queued(restart(std::nullopt, frames));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetExclusiveOutput>) {
          // Saved first, because the restart gets no argument for this choice.
          save_exclusive_output(kind.on);
          return queued(restart(std::nullopt, std::nullopt));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetOutputDevice>) {
          return queued(restart(std::move(kind.name), std::nullopt));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetPreset>) {
          const auto index = presets::preset_index(kind.name);
          if (!index) return error(text::fill("No preset \"{}\"", kind.name));
          // On failure the settings keep the old preset, so they go on matching what the audio
          // thread plays.
          if (auto sent = command({Command::SetPreset{*index}}); !sent) return error(sent.error());
          if (auto current = settings.lock()) {
            (*current)->preset = *index;
            (*current)->gm.reset();
          }
          // publish compares this counter with the last one it sent and then sends every page a
          // new hello. It moves after the settings lock is released, so that hello finds the new
          // preset.
          hello_generation->fetch_add(1);
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetVolume>) {
          // NaN compares false both ways and stays NaN through clamp; the synth treats it as silence.
          const float volume = std::min(std::max(kind.value, 0.0f), 1.0f);
          if (auto sent = command({Command::SetVolume{volume}}); !sent) return error(sent.error());
          if (auto current = settings.lock()) (*current)->volume = volume;
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::NoteOn>) {
          // Clamped once here, so the log, the virtual keyboard and the synth get the same values:
          // pitch 200 with velocity 0 gives 0x90, 127, 1.
          const std::uint8_t bytes[] = {0x90, clamp_pitch(kind.pitch), clamp_velocity(kind.velocity)};
          log_browser(bytes);
          keyboard.send(bytes);
          saw_note(bytes[1], bytes[2], "Orvalune");
          return queued(command({Command::NoteOn{bytes[1], bytes[2]}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::NoteOff>) {
          // The pitch goes through the same clamp as in NoteOn; a key pressed as 200 and sounded
          // as 127 is also released as 127.
          const std::uint8_t bytes[] = {0x80, clamp_pitch(kind.pitch), 0x00};
          log_browser(bytes);
          keyboard.send(bytes);
          return queued(command({Command::NoteOff{bytes[1]}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::AllNotesOff>) {
          if (midi::log_enabled()) log::info("browser", "all notes off");
          // Controller 123 is the MIDI standard's All Notes Off, here on the first channel.
          const std::uint8_t bytes[] = {0xB0, 0x7B, 0x00};
          keyboard.send(bytes);
          return queued(command({Command::AllNotesOff{}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetMidiThrough>) {
          if (auto sent = command({Command::SetMidiThrough{kind.enabled}}); !sent) return error(sent.error());
          if (auto current = settings.lock()) {
            const bool changed = (*current)->midi_through != kind.enabled;
            (*current)->midi_through = kind.enabled;
            // Repeating the current value queues the command again but causes no new hello.
            if (changed) hello_generation->fetch_add(1);
          }
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::UseGm>) {
          const std::uint8_t program = std::min<std::uint8_t>(kind.program, 127);
          // Any bank other than 128 falls back to 0, so bank 5 selects bank 0.
          const std::uint16_t bank = kind.bank == 128 ? 128 : 0;
          if (auto sent = command({Command::UseGm{program, bank}}); !sent) return error(sent.error());
          // While this pair is set, hello reports the GM instrument instead of the preset;
          // SetPreset resets it.
          if (auto current = settings.lock()) (*current)->gm = std::pair{program, bank};
          hello_generation->fetch_add(1);
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::ClearProject>) {
          return clear_project();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetProject>) {
          // The rebuild wish comes from set_project: false when the changed note lists all reached
          // the update ring, true when a new player is needed.
          return set_project(std::move(kind.project));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetMix>) {
          return set_mix(std::move(kind));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetLiveLane> ||
                             std::is_same_v<Kind, ClientMessage::SetMonitorLane>) {
          constexpr bool live = std::is_same_v<Kind, ClientMessage::SetLiveLane>;
          // The audio thread is told a position, while routing keeps the id, which rebuild_pass
          // hands to the next player it builds. The project lock is already released when the
          // routing lock is taken.
          const auto index = lane_position(*this, kind.lane);
          if (auto route = routing.lock()) (live ? (*route)->live_lane : (*route)->monitor_lane) = kind.lane;
          if constexpr (live) return queued(command({Command::SetLiveLane{index}}));
          else return queued(command({Command::SetMonitorLane{index}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::RecordStart>) {
          return start_recording(std::move(kind.lane), kind.free);
        } else if constexpr (std::is_same_v<Kind, ClientMessage::RecordStop>) {
          stop_recording();
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetVirtualMidi>) {
          keyboard.set_enabled(kind.enabled);
          hello_generation->fetch_add(1);
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::ScanPlugins>) {
          return scan_plugins();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::PluginParams>) {
          return plugin_params(std::move(kind.key));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetPluginParam>) {
          return set_plugin_param(std::move(kind.key), kind.id, kind.value);
        } else if constexpr (std::is_same_v<Kind, ClientMessage::PluginState>) {
          return plugin_state(std::move(kind.key));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::OpenPluginWindow>) {
          return open_plugin_window(std::move(kind.key), std::move(kind.title));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::Play>) {
          // NaN needs its own test, since std::max would return it unchanged. A start at -2
          // becomes 0.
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

}  // namespace native_engine::server
