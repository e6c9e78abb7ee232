// server: the engine's shared state and its WebSocket server.
//
// `Shared` is the control hub that every thread of the engine holds by reference count: the
// server's tasks, the blocking-pool jobs, the start-up threads and the desktop shell. The way a
// page's wish reaches the speakers:
//
//   page --text--> connection task --Shared::handle--> a service --AudioLink::command--> command
//     ring --> render callback (audio thread) --> output device
//
// and back: render callback --report ring--> `publish` (every 100 ms) --broadcast--> every page.
// `Shared::handle` is the one place where every client message is carried out; `Shared::hello`
// gathers the engine's visible state for a page's greeting and for every move of the hello
// generation counter.
//
// `Shared` is made of services, each with its own locks: `AudioLink` (the command ring and the
// audio host), `Pages` (hello generation, outbox, the page registry), `ProjectService` (the stored
// project and its players), `Recorder` (the input and its takes), and the few settings, MIDI and
// plug-in records that `hello` shows, kept here.
//
// Threads: any. A lock left broken by a failed holder makes the steps that need it fall back, as
// each operation says.
//
// The engine's locks and their order. Every engine lock is a `Guarded`. A lock may be taken while
// holding only the locks above it in its own row (outer first); a lock in no row is a leaf, held
// alone and for a short step. No thread ever holds two rows' locks but as a row says. The audio
// thread only try-locks (the audio state, a heard clock, a plug-in's parameter writers) and never
// waits for one.
//
//   soundfont bank work -> audio state -> sound source       (an install under the state's lock,
//                                                              an output opened at a new rate)
//   soundfont bank work -> settings, project document -> ... (a bank installed, the project rebuilt)
//   project document    -> project updates -> unsent player -> routing
//                                                             (a player brought up to date as it goes out)
//   project document    -> the command ring, plug-in states   (a setMix either in the player or after it)
//   project updates     -> project controls                   (replaced with the player that goes out)
//   input writer        -> input ends -> heard clock          (a take drained)
//   recorder takes      -> connection registry                (a take fetched)
//   virtual MIDI connection -> virtual MIDI status
//   MIDI monitors       -> last note, heard clock             (MIDI forwarded to the pages)
//
// The project generation moves only under `project updates` (when that lock is broken, without
// it: no player goes out then). No player, note list, plug-in or plug-in control is freed while
// one of these locks is held: a plug-in's teardown waits for the desktop program's main thread,
// which takes them for its status polls; what a step lets go of is freed once it let go of its
// locks (the audio state hands what it displaces to the retired ring, or back to its caller).
// Other files that nest locks point here rather than repeat the order.
#pragma once

#include <atomic>
#include <bitset>
#include <map>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/guarded.hpp"
#include "base/spsc_ring.hpp"
#include "input/input.hpp"
#include "jobs/jobs.hpp"
#include "jobs/separate_assets.hpp"
#include "media/media.hpp"
#include "midi/midi.hpp"
#include "midi/virtual_midi.hpp"
#include "plugins/plugins.hpp"
#include "protocol/protocol.hpp"
#include "server/audio_link.hpp"
#include "server/handled.hpp"
#include "server/pages.hpp"
#include "server/preferences.hpp"
#include "server/project_service.hpp"
#include "server/recorder.hpp"
#include "soundfont/soundfont.hpp"

namespace native_engine::server {

// The engine's choices that `hello` shows.
struct Settings {
  protocol::SoundFontInfo soundfont{protocol::SoundFontInfo::Missing{}};  // written by the SoundFont service
  std::size_t preset = 0;                                               // row of the preset table
  float volume = 0.8f;                                                  // the built-in synth
  std::optional<std::pair<std::uint8_t, std::uint16_t>> gm;             // program and bank; none: the synth
  bool midi_through = true;
};

// The last note-on a MIDI device sent or a page played ("Orvalune" for a page).
struct LastNote {
  std::string input;
  std::uint8_t pitch = 0;
  std::uint8_t velocity = 0;
};

// Who a message comes from: a page of the registry (its id and the origin it was admitted with),
// or the engine itself (page 0: the desktop shell, a departing page's clean-up).
struct From {
  std::uint64_t page = 0;
  std::string origin;
};

// Opens a plug-in's editor window on the desktop program's main thread; returns at once.
using WindowOpener = std::function<void(std::shared_ptr<plugins::PluginControl>, std::string title)>;

class Shared {
public:
  // What `Engine::start` made before it builds `Shared`.
  struct Links {
    std::shared_ptr<Guarded<audio::AudioState>> audio;
    RingProducer<synth::Command> commands;
    Sender<audio::HostRequest> host;
    std::shared_ptr<Guarded<audio::EngineInfo>> info;
    std::shared_ptr<Guarded<std::vector<std::string>>> midi_inputs;
    std::shared_ptr<midi::MidiAccess> midi;
    std::shared_ptr<Guarded<std::vector<midi::MonitorQueue>>> monitors;
    std::shared_ptr<std::atomic<std::uint64_t>> hello_generation;
    std::vector<std::string> origins;
    RingProducer<project::ProjectUpdate> updates;
    std::shared_ptr<input::InputHub> input;
    std::shared_ptr<audio::HeardClock> clock;
    std::shared_ptr<audio::SoundSource> sound;
    virtual_midi::VirtualKeyboard keyboard;
    std::shared_ptr<meter::OutputMeter> meter;
    std::size_t clip_memory = media::default_memory_budget();  // bytes that decoded clips may take
    std::size_t soundfont_memory = media::default_memory_budget();  // bytes a SoundFont may take while it loads
    std::size_t project_memory = media::default_memory_budget();  // bytes a project's player may hold
    separate::DownloadSettings separation_downloads{};  // where separation jobs fetch their runtime and models
    std::shared_ptr<BuildWatch> build_watch;  // none in the program
  };
  explicit Shared(Links links);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Carries out one client message. Every failure is the returned error text. The kinds for which
  // `blocks` is true may wait (disk, a recording's end, plug-in calls): run those on the blocking
  // pool, never on a connection's strand.
  Handled handle(protocol::ClientMessage message, const From& from = {});
  static bool blocks(const protocol::ClientMessage& message);
  // A page went away: the notes it holds end, its project stops if it owned it, and its input and
  // MIDI claims end.
  void page_left(std::uint64_t page);

  // The engine's visible state; each lock taken alone, broken ones read as their defaults.
  protocol::ServerMessage hello();
  // Records the last note-on and counts it.
  void saw_note(std::uint8_t pitch, std::uint8_t velocity, std::string_view input);
  // What the SoundFont service reaches of the engine: the audio state, the SoundFont status of
  // hello (each change moves the hello generation) and the project rebuild. Holds this by pointer:
  // the link must not outlive the shared state.
  soundfont::Link soundfont_link();
  // Runs an admitted job to its end and tells every page. Blocking pool; may take minutes.
  void run_job(jobs::JobTicket ticket);

  // ---- the services ----
  //
  // Their locks nest only as the lock table at the top of this file says.
  Pages pages;
  AudioLink audio;
  std::shared_ptr<media::MediaLibrary> media;
  const std::size_t soundfont_memory;  // what the SoundFont service lets a bank take
  const separate::DownloadSettings separation_downloads;  // what separation jobs download from
  ProjectService project;
  Recorder recorder;
  jobs::JobBoard jobs;

  // ---- what hello shows besides ----
  Guarded<Settings> settings;
  std::shared_ptr<Guarded<std::vector<std::string>>> midi_inputs;
  std::shared_ptr<midi::MidiAccess> midi;
  std::shared_ptr<Guarded<std::vector<midi::MonitorQueue>>> midi_monitors;
  virtual_midi::VirtualKeyboard keyboard;
  Guarded<std::optional<LastNote>> last_note;
  std::atomic<std::uint64_t> notes_seen{0};  // note-ons from devices and pages
  Guarded<std::vector<plugins::PluginInfo>> plugins;
  Guarded<std::optional<WindowOpener>> window_opener;

private:
  // The keys each page holds down, so that a page that goes away ends its own notes.
  void track_keys(const protocol::ClientMessage& message, std::uint64_t page);
  void release_keys(std::uint64_t page);
  Guarded<std::map<std::uint64_t, std::bitset<128>>> held_keys_;

  // The requests that the services do not serve alone.
  Handled scan_plugins();
  Handled plugin_params(std::string key);
  Handled set_plugin_param(std::string key, std::uint32_t id, float value);
  Handled plugin_state(std::string key);
  Handled open_plugin_window(std::string key, std::string title);
  Handled admit_job(const jobs::JobTicket& ticket, const From& from);
};

// A server message as its compact JSON text; the empty text should writing fail.
std::string json(const protocol::ServerMessage& message);

// Takes one binary message from a page: a SoundFont ("SFNT", or anything untagged) or a clip
// ("CLIP"). Reports nothing to the sender. Blocking pool; may take as long as a decode.
void receive_file(Shared& shared, std::span<const std::uint8_t> bytes);

}  // namespace native_engine::server
