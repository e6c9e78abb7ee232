// Shared::handle: every client message of a page, or of the engine itself, is carried out here.
// Each kind changes the shared state, queues commands for the audio thread or asks the audio host,
// in the order below: a command is queued before the settings that describe it change, so `hello`
// never shows a choice the audio thread did not receive.
#include <algorithm>
#include <cmath>
#include <thread>
#include <type_traits>

#include "base/log.hpp"
#include "jobs/job_kinds.hpp"
#include "synth/presets.hpp"
#include "server/connections.hpp"
#include "server/server.hpp"
#include "base/text.hpp"

namespace native_engine::server {
namespace {

using protocol::ClientMessage;
using synth::Command;

Handled error(std::string text) { return {std::move(text), false}; }
Handled done(bool rebuild = false) { return {std::nullopt, rebuild}; }

// The queueing failure as the answer, or success.
Handled queued(const std::expected<void, std::string>& result) {
  return result ? done() : error(result.error());
}

std::uint8_t clamp_pitch(std::uint8_t pitch) { return std::min<std::uint8_t>(pitch, 127); }
std::uint8_t clamp_velocity(std::uint8_t velocity) {
  return std::clamp<std::uint8_t>(velocity, 1, 127);
}

void log_browser(std::span<const std::uint8_t> bytes) {
  if (midi::log_enabled()) log::info("browser", midi::describe(bytes));
}

// The answer of a request that answers with an error text or none.
Handled answered(std::optional<std::string> refusal) { return {std::move(refusal)}; }

template <class... Kinds>
bool is_one_of(const ClientMessage& message) {
  return (std::holds_alternative<Kinds>(message.kind) || ...);
}

// Whether a setMix hands a plug-in insert a state, which is a call into the plug-in.
bool carries_plugin_state(const ClientMessage::SetMix& mix) {
  const auto carries = [](const std::vector<effects::InsertSpec>& inserts) {
    return std::ranges::any_of(inserts, [](const effects::InsertSpec& record) {
      return record.type == "native" && record.plugin_state && !record.plugin_state->empty();
    });
  };
  return carries(mix.master_inserts) || std::ranges::any_of(mix.lanes, [&](const auto& lane) { return carries(lane.inserts); }) ||
         std::ranges::any_of(mix.buses, [&](const auto& bus) { return carries(bus.inserts); });
}

}  // namespace

bool Shared::blocks(const ClientMessage& message) {
  // Preference files, a recording's end (it waits for buffers on their way and writes the WAV),
  // the virtual port (it holds the lock that every note needs), the plug-in scan and the calls
  // into plug-ins (they wait for the desktop program's main thread).
  if (const auto* mix = std::get_if<ClientMessage::SetMix>(&message.kind)) return carries_plugin_state(*mix);
  return is_one_of<ClientMessage::SetBuffer, ClientMessage::SetExclusiveOutput, ClientMessage::RecordStart,
                   ClientMessage::RecordStop, ClientMessage::OpenInput, ClientMessage::CloseInput,
                   ClientMessage::SetVirtualMidi, ClientMessage::ScanPlugins, ClientMessage::PluginParams,
                   ClientMessage::SetPluginParam, ClientMessage::PluginState, ClientMessage::OpenPluginWindow>(message);
}

void Shared::track_keys(const ClientMessage& message, std::uint64_t page) {
  auto held = held_keys_.lock();
  if (!held) return;
  if (const auto* on = std::get_if<ClientMessage::NoteOn>(&message.kind)) {
    if (page != 0) (**held)[page].set(clamp_pitch(on->pitch));
  } else if (const auto* off = std::get_if<ClientMessage::NoteOff>(&message.kind)) {
    if (auto keys = (*held)->find(page); keys != (*held)->end()) keys->second.reset(clamp_pitch(off->pitch));
  } else if (std::holds_alternative<ClientMessage::AllNotesOff>(message.kind)) {
    (*held)->clear();  // every page's notes ended
  }
}

void Shared::release_keys(std::uint64_t page) {
  std::bitset<128> ending;
  {
    auto held = held_keys_.lock();
    if (!held) return;
    auto keys = (*held)->find(page);
    if (keys == (*held)->end()) return;
    ending = keys->second;
    (*held)->erase(keys);
    // A key that another page holds too sounds as one note: it stays for that page.
    for (const auto& [other, down] : **held) ending &= ~down;
  }
  for (std::uint8_t pitch = 0; pitch < 128; ++pitch)
    if (ending.test(pitch)) handle({ClientMessage::NoteOff{pitch}});
}

void Shared::page_left(std::uint64_t page) {
  release_keys(page);
  auto owned = page;
  if (project.owner.compare_exchange_strong(owned, 0)) {
    log::info("server", text::fill("page {} went away: its project stops", page));
    // Cleared first, so the player fades out from what it plays; the stop then only ends the
    // transport.
    handle({ClientMessage::ClearProject{}});
    handle({ClientMessage::Stop{}});
  }
  recorder.release_input(page);
  midi->claim(page, false);
}

Handled Shared::handle(ClientMessage message, const From& from) {
  // Before the page takes the project over: a refused document changes nothing.
  if (const auto* next = std::get_if<ClientMessage::SetProject>(&message.kind))
    if (auto refused = project.too_large(next->project)) return {std::move(*refused), false};
  if (from.page != 0) {
    if (is_one_of<ClientMessage::ClearProject, ClientMessage::SetMix, ClientMessage::Stop>(message)) {
      // Only the project's owner, or anybody while it has none, may stop or change it.
      const auto owner = project.owner.load();
      if (owner != 0 && owner != from.page) return done();
    }
    if (is_one_of<ClientMessage::SetProject, ClientMessage::Play>(message)) {
      const auto previous = project.owner.exchange(from.page);
      if (previous != 0 && previous != from.page)
        pages.connections->send(previous, {protocol::ServerMessage::ProjectTaken{}});
    }
  }
  track_keys(message, from.page);
  return std::visit(
      [&](auto& kind) -> Handled {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, ClientMessage::SetBuffer>) {
          const auto frames = std::clamp<std::uint32_t>(kind.frames, 16, 4096);
          save_preferred_frames(frames);
          return queued(audio.restart(std::nullopt, frames));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetExclusiveOutput>) {
          save_exclusive_output(kind.on);
          return queued(audio.restart(std::nullopt, std::nullopt));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetOutputDevice>) {
          return queued(audio.restart(std::move(kind.name), std::nullopt));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetPreset>) {
          const auto index = presets::preset_index(kind.name);
          if (!index) return error(text::fill("No preset \"{}\"", text::echo(kind.name)));
          if (auto sent = audio.command({Command::SetPreset{*index}}); !sent) return error(sent.error());
          if (auto current = settings.lock()) {
            (*current)->preset = *index;
            (*current)->gm.reset();
          }
          pages.changed();
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetVolume>) {
          // NaN compares false both ways and stays NaN through clamp; the synth treats it as silence.
          const float volume = std::min(std::max(kind.value, 0.0f), 1.0f);
          if (auto sent = audio.command({Command::SetVolume{volume}}); !sent) return error(sent.error());
          if (auto current = settings.lock()) (*current)->volume = volume;
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::NoteOn>) {
          const std::uint8_t bytes[] = {0x90, clamp_pitch(kind.pitch), clamp_velocity(kind.velocity)};
          log_browser(bytes);
          keyboard.send(bytes);
          saw_note(bytes[1], bytes[2], "Orvalune");
          return queued(audio.command({Command::NoteOn{bytes[1], bytes[2]}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::NoteOff>) {
          const std::uint8_t bytes[] = {0x80, clamp_pitch(kind.pitch), 0x00};
          log_browser(bytes);
          keyboard.send(bytes);
          return queued(audio.command({Command::NoteOff{bytes[1]}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::AllNotesOff>) {
          if (midi::log_enabled()) log::info("browser", "all notes off");
          const std::uint8_t bytes[] = {0xB0, 0x7B, 0x00};
          keyboard.send(bytes);
          return queued(audio.command({Command::AllNotesOff{}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetMidiThrough>) {
          if (auto sent = audio.command({Command::SetMidiThrough{kind.enabled}}); !sent) return error(sent.error());
          if (auto current = settings.lock()) {
            const bool changed = (*current)->midi_through != kind.enabled;
            (*current)->midi_through = kind.enabled;
            if (changed) pages.changed();
          }
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::UseGm>) {
          const std::uint8_t program = std::min<std::uint8_t>(kind.program, 127);
          const std::uint16_t bank = kind.bank == 128 ? 128 : 0;
          if (auto sent = audio.command({Command::UseGm{program, bank}}); !sent) return error(sent.error());
          if (auto current = settings.lock()) (*current)->gm = std::pair{program, bank};
          pages.changed();
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::ClearProject>) {
          return project.clear();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetProject>) {
          return project.set_project(std::move(kind.project));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetMix>) {
          return project.set_mix(std::move(kind));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetLiveLane> ||
                             std::is_same_v<Kind, ClientMessage::SetMonitorLane>) {
          return project.set_routed_lane(std::is_same_v<Kind, ClientMessage::SetLiveLane>, std::move(kind.lane));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::RecordStart>) {
          return answered(recorder.start(std::move(kind.lane), kind.free, from.page));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::RecordStop>) {
          return answered(recorder.stop(from.page));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::SetVirtualMidi>) {
          keyboard.set_enabled(kind.enabled);
          pages.changed();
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
          const double from = std::isnan(kind.from) ? 0.0 : std::max(kind.from, 0.0);
          return queued(audio.command({Command::Play{from}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::Stop>) {
          return queued(audio.command({Command::Stop{}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::OpenInput>) {
          // A page counts as one of the input's holders; the engine itself holds nothing, so only
          // the open rules run.
          if (from.page == 0) return answered(recorder.open_input(std::move(kind.device)));
          return answered(recorder.input_request(from.page, {InputRequest::Open{std::move(kind.device)}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::CloseInput>) {
          if (from.page == 0) return answered(recorder.close_input());
          return answered(recorder.input_request(from.page, {InputRequest::Close{}}));
        } else if constexpr (std::is_same_v<Kind, ClientMessage::ClaimMidi> ||
                             std::is_same_v<Kind, ClientMessage::ReleaseMidi>) {
          if (from.page != 0) midi->claim(from.page, std::is_same_v<Kind, ClientMessage::ClaimMidi>);
          return done();
        } else if constexpr (std::is_same_v<Kind, ClientMessage::FetchTake>) {
          auto frame = recorder.take_file(kind.id, from.page);
          if (!frame) return error(text::fill("No take {}", text::echo(kind.id)));
          Handled sent;
          sent.frame = std::move(frame);
          sent.take = std::move(kind.id);
          return sent;
        } else {
          static_assert(std::is_same_v<Kind, ClientMessage::RunJob>, "every client message is carried out here");
          return admit_job(*kind.job, from);
        }
      },
      message.kind);
}

}  // namespace native_engine::server

namespace native_engine::server {

Handled Shared::admit_job(const jobs::JobTicket& ticket, const From& from) {
  using Job = protocol::ServerMessage::Job;
  Handled admitted;
  if (!jobs::admits_kind(ticket.kind)) {
    admitted.reply = json({Job{ticket.id, "failed", text::fill("This Orvalune app cannot do \"{}\" jobs yet.", text::echo(ticket.kind))}});
  } else if (!ticket.reports_to(from.origin)) {
    admitted.reply = json({Job{ticket.id, "failed", "The job reports to another site than the page."}});
  } else {
    admitted.job = ticket;
    admitted.reply = json({Job{ticket.id, "accepted", std::nullopt}});
  }
  return admitted;
}

}  // namespace native_engine::server
