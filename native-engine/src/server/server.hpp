// server: the engine's shared state and its WebSocket server.
//
// `Shared` is the control hub that every thread of the engine holds by reference count: the
// server's tasks, the blocking-pool jobs, the start-up threads and the desktop shell. The way a
// page's wish reaches the speakers:
//
//   page --text--> connection task --Shared::handle--> Shared --Shared::command--> command ring
//     --> render callback (audio thread) --> output device
//
// and back: render callback --report ring--> `publish` (every 100 ms) --broadcast--> every page.
// `Shared::hello` gathers the engine's visible state for a page's greeting and for every move of
// the hello generation counter; `Shared::notify` queues a message for every page's next tick.
//
// The small preference files kept between runs ("input-device", "exclusive-output",
// "buffer-frames" in the configuration folder "Orvalune") live here too.
//
// Threads: any. Every field of `Shared` that several threads change has a lock of its own (never
// two held at once, apart from the nestings each operation names); single values are atomics.
// A lock left broken by a failed holder makes the steps that need it fall back, as each
// operation says.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio/audio.hpp"
#include "base/channel.hpp"
#include "base/guarded.hpp"
#include "input/input.hpp"
#include "jobs/jobs.hpp"
#include "media/media.hpp"
#include "audio/meter.hpp"
#include "midi/midi.hpp"
#include "plugins/plugins.hpp"
#include "project/document/project_diff.hpp"
#include "project/player/project_player.hpp"
#include "protocol/protocol.hpp"
#include "soundfont/soundfont.hpp"
#include "base/spsc_ring.hpp"
#include "synth/synth.hpp"
#include "midi/virtual_midi.hpp"

namespace native_engine::connections {
class Connections;
}

namespace native_engine::server {

std::optional<std::filesystem::path> preferred_input_file();
std::optional<std::filesystem::path> exclusive_output_file();
std::optional<std::filesystem::path> preferred_frames_file();

// The saved preferred input device, trimmed; none when missing, unreadable, not UTF-8 or empty.
std::optional<std::string> load_preferred_input();
// True only when the trimmed content is exactly "1".
bool load_exclusive_output();
// The saved buffer size when it reads as a number in 16..4096.
std::optional<std::uint32_t> load_preferred_frames();

// Replace a preference file's content (no line end), making its folders first. Failures are
// ignored: the in-memory state the caller changed stays changed.
void save_preferred_input(std::string_view device);
void save_exclusive_output(bool on);
void save_preferred_frames(std::uint32_t frames);

// ---- shared state ----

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

// What `Shared::handle` answers: an error for the page, or success that may ask for a rebuild.
// An error asks for one only when a change stored before the failure needs it (setMix).
struct Handled {
  std::optional<std::string> error;
  bool rebuild = false;
};

// What a page asks of the audio input.
struct InputRequest {
  struct Open {
    std::optional<std::string> device;
  };
  struct Close {};
  std::variant<Open, Close> kind;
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
  };
  explicit Shared(Links links);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Queues a command for the audio thread: "The engine is not running" when the ring's lock is
  // marked broken, "The engine is busy; try again" when the ring is full (the command is lost).
  std::expected<void, std::string> command(synth::Command command);
  // Queues a message for every page at the next `publish` tick; dropped when the outbox lock is
  // marked broken.
  void notify(protocol::ServerMessage message);
  // The engine's visible state; each lock taken alone, broken ones read as their defaults.
  protocol::ServerMessage hello();
  // Records the last note-on and counts it.
  void saw_note(std::uint8_t pitch, std::uint8_t velocity, std::string_view input);
  // Builds a player from the stored project and hands it to the audio thread, one build at a
  // time: a request during a build makes the building thread build once more, and returns at
  // once. Blocking-pool threads only; blocks for as long as a build takes.
  void rebuild_project();
  // Hands the player that waits in `unsent_player` to the audio thread when the update ring has
  // room; `publish` calls it every tick. Any thread but the audio thread.
  void send_unsent_player();
  // One build of `rebuild_project`: the stored document's player, dropped when a clearProject came
  // during the build, else handed on. Only `rebuild_project` calls it.
  void rebuild_pass();

  // Carries out one client message for a page; may block (a plug-in scan, the virtual port, the
  // preference files). Every failure is the returned error text.
  Handled handle(protocol::ClientMessage message);

  // What the SoundFont service reaches of the engine: the audio state, the SoundFont status of
  // hello (each change moves the hello generation) and the project rebuild. Holds this by pointer:
  // the link must not outlive the shared state.
  soundfont::Link soundfont_link();

  // ---- the audio host ----
  // Sends a request; "The engine is not running" when its lock is broken or the host is gone.
  std::expected<void, std::string> host_request(audio::HostRequest request);
  // Reopens the output, taking from the open one what is not given (at least 32 frames).
  std::expected<void, std::string> restart(std::optional<std::string> device, std::optional<std::uint32_t> frames);
  // The desktop shell's device choice: none is the system default.
  std::expected<void, std::string> choose_output(std::optional<std::string> device);
  // The tray's "Restart audio".
  std::expected<void, std::string> reopen_output();

  // ---- the audio input ----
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

  // ---- recording ----
  Handled start_recording(std::string lane, bool free);
  // Ends the recording in progress, if any; its outcome goes to every page. Blocking pool.
  void stop_recording();
  // The whole "TAKE" frame of a kept take, which leaves the store; none for an unknown id.
  std::optional<std::vector<std::uint8_t>> take_file(std::string_view id);
  // Puts a take back under its id from the frame `take_file` gave, for a frame that could not be
  // sent, so a later fetch still finds it.
  void keep_take(std::string id, std::vector<std::uint8_t> frame);

  // ---- the project ----
  // The requests that change the stored project; each answers as `handle` does.
  Handled set_project(project::ProjectSpec document);
  Handled set_mix(protocol::ClientMessage::SetMix mix);
  Handled clear_project();
  // Brings a target's stored insert list (changed in place) to the new one: live settings when
  // the chain keeps its shape (false), else the whole list, which a rebuild must bring (true).
  // Only what was queued is stored. Caller holds the project lock.
  std::expected<bool, std::string> set_inserts(synth::Command::InsertTarget target,
                                               std::vector<effects::InsertSpec>& stored,
                                               std::vector<effects::InsertSpec> next);
  // Hands a plug-in insert the state that a page sent, unless it is the state cached for that
  // key; one standard-error line when the plug-in refuses it. Caller holds the project lock.
  void restore_plugin_state(const std::string& key, const std::string& state);

  // ---- plug-ins and jobs ----
  std::expected<std::shared_ptr<plugins::PluginControl>, std::string> plugin_control(std::string_view key);
  // The plug-in requests of a page; each answers as `handle` does.
  Handled scan_plugins();
  Handled plugin_params(std::string key);
  Handled set_plugin_param(std::string key, std::uint32_t id, float value);
  Handled plugin_state(std::string key);
  Handled open_plugin_window(std::string key, std::string title);
  // Runs an admitted job to its end and tells every page. Blocking pool; may take minutes.
  void run_job(jobs::JobTicket ticket);

  // ---- the shared state ----
  //
  // Each field that several threads change has a lock of its own. Locks are taken one at a time,
  // with these nestings only (outer first); nothing else is ever held while a lock is taken:
  //   audio            -> sound (a SoundFont installed where no output runs; an output opened)
  //   project          -> updates (the note lists of setProject), commands, plugin_states,
  //                       controls (setMix)
  //   updates          -> unsent_player; the project generation moves only under `updates`
  //   input->writer    -> input->ends -> clock (a take drained)
  //   monitors         -> last_note or clock (MIDI forwarded to the pages)
  // The render callback only try-locks `audio` and `clock` and skips what it cannot get.
  std::shared_ptr<Guarded<audio::AudioState>> audio;
  Guarded<RingProducer<synth::Command>> commands;
  Guarded<Sender<audio::HostRequest>> host;
  std::shared_ptr<Guarded<audio::EngineInfo>> info;
  std::shared_ptr<Guarded<std::vector<std::string>>> midi_inputs;
  std::shared_ptr<midi::MidiAccess> midi;
  std::shared_ptr<Guarded<std::vector<midi::MonitorQueue>>> monitors;
  Guarded<Settings> settings;
  std::shared_ptr<std::atomic<std::uint64_t>> hello_generation;
  const std::vector<std::string> origins;
  std::shared_ptr<media::MediaLibrary> media = std::make_shared<media::MediaLibrary>();
  Guarded<std::optional<project::ProjectSpec>> project;
  Guarded<RingProducer<project::ProjectUpdate>> updates;
  // The newest built player that the full update ring could not take yet; taken only while the
  // `updates` lock is held, so that it reaches the ring before any later update.
  Guarded<std::unique_ptr<project::ProjectPlayer>> unsent_player;
  Guarded<project::Routing> routing;
  std::shared_ptr<input::InputHub> input;
  std::shared_ptr<audio::HeardClock> clock;
  std::shared_ptr<audio::SoundSource> sound;
  Guarded<std::vector<protocol::ServerMessage>> outbox;
  Guarded<std::map<std::string, std::vector<std::uint8_t>>> takes;  // take id -> WAV bytes
  // A start and a stop from different threads never interleave: a start between a stop's disarm
  // and its finish would clear the capture that take still needs and lose it.
  std::mutex recording_steps;
  virtual_midi::VirtualKeyboard keyboard;
  Guarded<std::vector<plugins::PluginInfo>> plugins;
  Guarded<std::map<std::string, std::shared_ptr<plugins::PluginControl>>> controls;
  Guarded<std::map<std::string, std::string>> plugin_states;  // key -> base64 state
  Guarded<std::optional<WindowOpener>> window_opener;
  Guarded<std::optional<LastNote>> last_note;
  std::shared_ptr<meter::OutputMeter> meter;
  jobs::JobBoard jobs;
  std::shared_ptr<connections::Connections> connections;

  std::atomic<std::uint64_t> owner{0};       // the page that owns the project; 0 = none
  std::atomic<std::uint64_t> generation{0};  // the project generation
  std::atomic<std::uint64_t> missing{0};     // clips the last accepted build could not find
  std::atomic<std::uint64_t> take_counter{0};
  std::atomic<std::uint64_t> notes_seen{0};  // note-ons from devices and pages
  std::atomic<bool> rebuilding{false};
  std::atomic<bool> rebuild_wanted{false};

  // Tests only: runs on the building thread between a player's build and its hand-over.
  std::function<void()> built_for_test;
};

// A server message as its compact JSON text; the empty text should writing fail.
std::string json(const protocol::ServerMessage& message);

// Takes one binary message from a page: a SoundFont ("SFNT", or anything untagged) or a clip
// ("CLIP"). Reports nothing to the sender. Blocking pool; may take as long as a decode.
void receive_file(Shared& shared, std::span<const std::uint8_t> bytes);

}  // namespace native_engine::server
