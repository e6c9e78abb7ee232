/*
 * Translates between JSON text and the protocol's message structs. Incoming text is read through
 * constexpr shapes that pair JSON member names with member pointers; client_message_shape chooses
 * among them by the "type" tag, so from_text and ClipHeader::from_bytes hold no code for single
 * fields. Outgoing messages are written by hand: write opens the object, puts the tag first, lets
 * the kind's write_body overload add its members, and closes it. The order of calls on the Writer
 * is the order in the output, and a key has to be followed by exactly one value.
 */
#include "protocol/protocol.hpp"

#include <type_traits>

#include "wire/plugin_records.hpp"

namespace native_engine::protocol {

// ---- from pages ----

namespace {

// LaneMixSpec cannot tell a list that was left out from one that was sent empty. Since inserts
// stands for the lane's complete list, a page that wants to keep its inserts has to send them
// again with each mix.
constexpr auto lane_mix_shape = wire::record<LaneMixSpec>(
    "struct LaneMixSpec",
    wire::required<&LaneMixSpec::id>("id"),
    wire::required<&LaneMixSpec::gain>("gain"),
    wire::required<&LaneMixSpec::pan>("pan"),
    wire::required<&LaneMixSpec::mute>("mute"),
    wire::required<&LaneMixSpec::solo>("solo"),
    wire::defaulted<&LaneMixSpec::sends>("sends"),
    wire::defaulted<&LaneMixSpec::inserts>("inserts"));

// The strings are the page's names and the member pointers are ours: return_level can be renamed
// freely in C++, but changing "returnLevel" breaks the pages.
constexpr auto bus_mix_shape = wire::record<BusMixSpec>(
    "struct BusMixSpec",
    wire::required<&BusMixSpec::id>("id"),
    wire::required<&BusMixSpec::return_level>("returnLevel"),
    wire::defaulted<&BusMixSpec::inserts>("inserts"));

// The order matters as much as the names. In the array form ["k1", "kick.wav"] the first element
// becomes key and the second name; both are strings, so swapping these two entries would swap the
// values without a type error.
constexpr auto clip_header_shape = wire::record<ClipHeader>(
    "struct ClipHeader",
    wire::required<&ClipHeader::key>("key"),
    wire::required<&ClipHeader::name>("name"));

using M = ClientMessage;

// The kinds' members, in declaration order (the order of the array form).
constexpr auto set_buffer = wire::record<M::SetBuffer>(
    "struct variant ClientMessage::SetBuffer", wire::required<&M::SetBuffer::frames>("frames"));
constexpr auto set_exclusive_output = wire::record<M::SetExclusiveOutput>(
    "struct variant ClientMessage::SetExclusiveOutput", wire::required<&M::SetExclusiveOutput::on>("on"));
constexpr auto set_output_device = wire::record<M::SetOutputDevice>(
    "struct variant ClientMessage::SetOutputDevice", wire::required<&M::SetOutputDevice::name>("name"));
constexpr auto set_preset = wire::record<M::SetPreset>(
    "struct variant ClientMessage::SetPreset", wire::required<&M::SetPreset::name>("name"));
constexpr auto set_volume = wire::record<M::SetVolume>(
    "struct variant ClientMessage::SetVolume", wire::required<&M::SetVolume::value>("value"));
// Both members are bytes, so in the array form only this order tells pitch 60 from velocity 100.
constexpr auto note_on = wire::record<M::NoteOn>(
    "struct variant ClientMessage::NoteOn",
    wire::required<&M::NoteOn::pitch>("pitch"),
    wire::required<&M::NoteOn::velocity>("velocity"));
constexpr auto note_off = wire::record<M::NoteOff>(
    "struct variant ClientMessage::NoteOff", wire::required<&M::NoteOff::pitch>("pitch"));
// A kind without members still needs a shape, because the tag table below takes one for each
// alternative. The tag alone, {"type":"allNotesOff"}, is a complete message.
constexpr auto all_notes_off = wire::record<M::AllNotesOff>("struct variant ClientMessage::AllNotesOff");
constexpr auto set_midi_through = wire::record<M::SetMidiThrough>(
    "struct variant ClientMessage::SetMidiThrough", wire::required<&M::SetMidiThrough::enabled>("enabled"));
constexpr auto use_gm = wire::record<M::UseGm>(
    "struct variant ClientMessage::UseGm",
    wire::required<&M::UseGm::program>("program"),
    wire::required<&M::UseGm::bank>("bank"));
constexpr auto clear_project = wire::record<M::ClearProject>("struct variant ClientMessage::ClearProject");
constexpr auto set_project = wire::record<M::SetProject>(
    "struct variant ClientMessage::SetProject", wire::required<&M::SetProject::project>("project"));
// The elements of lanes and buses are records of their own, with the shapes at the top of this
// namespace. Leaving out buses or masterInserts gives the same SetMix as sending them empty.
constexpr auto set_mix = wire::record<M::SetMix>(
    "struct variant ClientMessage::SetMix",
    wire::required<&M::SetMix::lanes>("lanes"),
    wire::defaulted<&M::SetMix::buses>("buses"),
    wire::required<&M::SetMix::master>("master"),
    wire::defaulted<&M::SetMix::master_inserts>("masterInserts"));
// "No lane" is a state of its own here: nullopt, which differs from a lane whose id is an empty
// string.
constexpr auto set_live_lane = wire::record<M::SetLiveLane>(
    "struct variant ClientMessage::SetLiveLane", wire::optional<&M::SetLiveLane::lane>("lane"));
constexpr auto open_input = wire::record<M::OpenInput>(
    "struct variant ClientMessage::OpenInput", wire::optional<&M::OpenInput::device>("device"));
constexpr auto close_input = wire::record<M::CloseInput>("struct variant ClientMessage::CloseInput");
constexpr auto claim_midi = wire::record<M::ClaimMidi>("struct variant ClientMessage::ClaimMidi");
constexpr auto release_midi = wire::record<M::ReleaseMidi>("struct variant ClientMessage::ReleaseMidi");
constexpr auto set_monitor_lane = wire::record<M::SetMonitorLane>(
    "struct variant ClientMessage::SetMonitorLane", wire::optional<&M::SetMonitorLane::lane>("lane"));
// The struct gives free no initial value, so marking it defaulted is what settles it when a page
// sends only the lane.
constexpr auto record_start = wire::record<M::RecordStart>(
    "struct variant ClientMessage::RecordStart",
    wire::required<&M::RecordStart::lane>("lane"),
    wire::defaulted<&M::RecordStart::free>("free"));
constexpr auto record_stop = wire::record<M::RecordStop>("struct variant ClientMessage::RecordStop");
constexpr auto fetch_take = wire::record<M::FetchTake>(
    "struct variant ClientMessage::FetchTake", wire::required<&M::FetchTake::id>("id"));
constexpr auto set_virtual_midi = wire::record<M::SetVirtualMidi>(
    "struct variant ClientMessage::SetVirtualMidi", wire::required<&M::SetVirtualMidi::enabled>("enabled"));
constexpr auto scan_plugins = wire::record<M::ScanPlugins>("struct variant ClientMessage::ScanPlugins");
constexpr auto plugin_params = wire::record<M::PluginParams>(
    "struct variant ClientMessage::PluginParams", wire::required<&M::PluginParams::key>("key"));
constexpr auto set_plugin_param = wire::record<M::SetPluginParam>(
    "struct variant ClientMessage::SetPluginParam",
    wire::required<&M::SetPluginParam::key>("key"),
    wire::required<&M::SetPluginParam::id>("id"),
    wire::required<&M::SetPluginParam::value>("value"));
constexpr auto plugin_state = wire::record<M::PluginState>(
    "struct variant ClientMessage::PluginState", wire::required<&M::PluginState::key>("key"));
// The ticket is held by a unique_ptr, which makes RunJob, and with it the whole Kind variant,
// move-only.
constexpr auto run_job = wire::record<M::RunJob>(
    "struct variant ClientMessage::RunJob", wire::required<&M::RunJob::job>("job"));
constexpr auto open_plugin_window = wire::record<M::OpenPluginWindow>(
    "struct variant ClientMessage::OpenPluginWindow",
    wire::required<&M::OpenPluginWindow::key>("key"),
    wire::required<&M::OpenPluginWindow::title>("title"));
constexpr auto play = wire::record<M::Play>(
    "struct variant ClientMessage::Play", wire::required<&M::Play::from>("from"));
constexpr auto stop = wire::record<M::Stop>("struct variant ClientMessage::Stop");

// The tags in declaration order, which is also the order "unknown variant" lists them in.
constexpr auto client_message_shape = wire::tagged<M::Kind>(
    "type", "internally tagged enum ClientMessage",
    wire::kind<M::Kind, set_buffer>("setBuffer"),
    wire::kind<M::Kind, set_exclusive_output>("setExclusiveOutput"),
    wire::kind<M::Kind, set_output_device>("setOutputDevice"),
    wire::kind<M::Kind, set_preset>("setPreset"),
    wire::kind<M::Kind, set_volume>("setVolume"),
    wire::kind<M::Kind, note_on>("noteOn"),
    wire::kind<M::Kind, note_off>("noteOff"),
    wire::kind<M::Kind, all_notes_off>("allNotesOff"),
    wire::kind<M::Kind, set_midi_through>("setMidiThrough"),
    wire::kind<M::Kind, use_gm>("useGm"),
    wire::kind<M::Kind, clear_project>("clearProject"),
    wire::kind<M::Kind, set_project>("setProject"),
    wire::kind<M::Kind, set_mix>("setMix"),
    wire::kind<M::Kind, set_live_lane>("setLiveLane"),
    wire::kind<M::Kind, open_input>("openInput"),
    wire::kind<M::Kind, close_input>("closeInput"),
    wire::kind<M::Kind, claim_midi>("claimMidi"),
    wire::kind<M::Kind, release_midi>("releaseMidi"),
    wire::kind<M::Kind, set_monitor_lane>("setMonitorLane"),
    wire::kind<M::Kind, record_start>("recordStart"),
    wire::kind<M::Kind, record_stop>("recordStop"),
    wire::kind<M::Kind, fetch_take>("fetchTake"),
    wire::kind<M::Kind, set_virtual_midi>("setVirtualMidi"),
    wire::kind<M::Kind, scan_plugins>("scanPlugins"),
    wire::kind<M::Kind, plugin_params>("pluginParams"),
    wire::kind<M::Kind, set_plugin_param>("setPluginParam"),
    wire::kind<M::Kind, plugin_state>("pluginState"),
    wire::kind<M::Kind, run_job>("runJob"),
    wire::kind<M::Kind, open_plugin_window>("openPluginWindow"),
    wire::kind<M::Kind, play>("play"),
    wire::kind<M::Kind, stop>("stop"));

// Stops the build when a kind is added to the variant but not to the table: without "stop", 30
// tags would face 31 alternatives. It compares counts only, so pairing each tag with the right
// shape rests on the list above.
static_assert(client_message_shape.tags.size() == std::variant_size_v<M::Kind>);

}  // namespace

// The shape is private to this source file; other code reads a lane through this overload, which
// the header declares. The caller should use out only when the returned status is a success.
wire::Status read_value(wire::Value value, LaneMixSpec& out, const wire::Context& context) {
  return wire::read_record(value, out, lane_mix_shape, context);
}

wire::Status read_value(wire::Value value, BusMixSpec& out, const wire::Context& context) {
  return wire::read_record(value, out, bus_mix_shape, context);
}

// The shape does all the checking; this function only passes on the refusal text or wraps the
// variant in a ClientMessage.
std::expected<ClientMessage, std::string> ClientMessage::from_text(std::string_view text) {
  auto kind = wire::read_message(text, client_message_shape);
  if (!kind) return std::unexpected(std::move(kind).error());
  // The move is required, not just cheaper: a Kind that may hold a RunJob cannot be copied.
  return ClientMessage{std::move(*kind)};
}

// Fails in two stages with the same kind of result: first when the bytes are not JSON, then when
// the JSON does not fit the shape.
std::expected<ClipHeader, std::string> ClipHeader::from_bytes(std::string_view bytes) {
  // The parsed document stays in a local because read_record below works from its root.
  auto document = wire::parse(bytes);
  if (!document) return std::unexpected(std::move(document).error());
  ClipHeader header;
  // On a refusal the local header is thrown away, so a caller never sees a half-filled one.
  if (auto status = wire::read_record(document->root(), header, clip_header_shape, {}); !status)
    return std::unexpected(std::move(status).error());
  return header;
}

}  // namespace native_engine::protocol

// ---- server messages ----

namespace native_engine::protocol {
namespace {

// ---- server messages ----

void write_texts(wire::Writer& out, const std::vector<std::string>& texts) {
  // An empty list is written as an empty array, not as null, so pages can loop over it without a
  // check.
  out.begin_array();
  for (const auto& text : texts) out.string(text);
  out.end_array();
}

void write_instrument(wire::Writer& out, const InstrumentInfo& instrument) {
  out.begin_object();
  if (const auto* synth = std::get_if<InstrumentInfo::Synth>(&instrument.kind)) {
    out.member("kind", "synth").member("preset", synth->preset);
  } else {
    // With two alternatives, not being Synth leaves only Gm, so this get matches. A third
    // alternative would end up here and throw std::bad_variant_access.
    const auto& gm = std::get<InstrumentInfo::Gm>(instrument.kind);
    out.member("kind", "gm").member("program", gm.program).member("bank", gm.bank);
  }
  out.end_object();
}

// Unlike its neighbours, loading is a number and not a list. One decoded clip and two in progress
// give {"ready":["a"],"loading":2,"failed":[]}.
void write_media(wire::Writer& out, const MediaInfo& media) {
  out.begin_object().key("ready");
  write_texts(out, media.ready);
  out.member("loading", media.loading).key("failed").begin_array();
  for (const auto& failure : media.failed)
    out.begin_object().member("key", failure.key).member("message", failure.message).end_object();
  out.end_array().end_object();
}

// Adds members to an object that write has already opened and will close, so this function must
// leave every array and object it opens itself closed again. The same holds for the other
// write_body overloads.
void write_body(wire::Writer& out, const Hello& hello) {
  out.member("version", hello.version)
      .member("sampleRate", hello.sample_rate)
      .member("bufferFrames", hello.buffer_frames)
      .key("bufferRange");
  // The key is already written, so both branches must supply a value: the pair {64, 2048} becomes
  // [64,2048], and an absent range becomes null.
  if (hello.buffer_range)
    out.begin_array().number(hello.buffer_range->first).number(hello.buffer_range->second).end_array();
  else out.null();
  out.member("outputDevice", hello.output_device).key("outputDevices");
  write_texts(out, hello.output_devices);
  out.member("driver", hello.driver).member("exclusiveOutput", hello.exclusive_output).key("midiInputs");
  write_texts(out, hello.midi_inputs);
  out.key("midiBusy");
  write_texts(out, hello.midi_busy);
  out.key("midiWaiting");
  write_texts(out, hello.midi_waiting);
  out.key("presets").begin_array();
  for (const auto& preset : hello.presets)
    out.begin_object().member("name", preset.name).member("label", preset.label).end_object();
  out.end_array()
      .member("preset", hello.preset)
      .member("volume", hello.volume)
      .member("midiThrough", hello.midi_through)
      .key("instrument");
  write_instrument(out, hello.instrument);
  out.key("soundFont");
  // SoundFontInfo, and the virtual MIDI status further down, are written by the public overloads,
  // which produce a complete object and therefore fit directly after a key.
  protocol::write(out, hello.sound_font);
  out.key("media");
  write_media(out, hello.media);
  out.key("project");
  // Null means there is no project at all, which a page can tell apart from a project with 0
  // lanes.
  if (hello.project)
    out.begin_object().member("lanes", hello.project->lanes).member("missing", hello.project->missing).end_object();
  else out.null();
  out.key("input");
  if (hello.input)
    out.begin_object()
        .member("device", hello.input->device)
        .member("sampleRate", hello.input->sample_rate)
        .member("channels", hello.input->channels)
        .member("latencyMs", hello.input->latency_ms)
        .member("recording", hello.input->recording)
        .end_object();
  else out.null();
  out.key("inputDevices");
  write_texts(out, hello.input_devices);
  out.key("virtualMidi");
  protocol::write(out, hello.virtual_midi);
  out.key("plugins").begin_array();
  // Each plugin record is written by the plugins namespace, so its member names are not decided
  // here.
  for (const auto& plugin : hello.plugins) plugins::write(out, plugin);
  out.end_array().key("jobs");
  write_texts(out, hello.jobs);
}

void write_body(wire::Writer& out, const ServerMessage::PluginParams& message) {
  out.member("key", message.key).key("params").begin_array();
  for (const auto& param : message.params) plugins::write(out, param);
  out.end_array();
}

// The state goes out as it is given; keeping to the four words listed in the header is up to
// whoever fills the message.
void write_body(wire::Writer& out, const ServerMessage::Job& message) {
  out.member("id", message.id).member("state", message.state).member("error", message.error);
}

// The state must already be base64 text when it arrives; nothing is encoded here.
void write_body(wire::Writer& out, const ServerMessage::PluginState& message) {
  out.member("key", message.key).member("state", message.state);
}

// The tag is the whole message, {"type":"projectTaken"}, but the overload has to exist because the
// visitor in write calls write_body for each kind.
void write_body(wire::Writer&, const ServerMessage::ProjectTaken&) {}

void write_body(wire::Writer& out, const ServerMessage::Stats& message) {
  out.member("voices", message.voices)
      .member("cpuLoad", message.cpu_load)
      .member("outputLatencyMs", message.output_latency_ms)
      .key("noteLatency");
  // The latency summary is nested as an object of its own, so its "count" is not mixed with the
  // members of the stats message.
  protocol::write(out, message.note_latency);
  out.member("xruns", message.xruns)
      .member("position", message.position)
      .member("playing", message.playing)
      .member("inputPeak", message.input_peak);
}

void write_body(wire::Writer& out, const ServerMessage::Midi& message) {
  out.member("input", message.input).key("bytes").begin_array();
  // The bytes go out as an array of numbers, not as text: a note-on of 0x90 0x3C 0x64 becomes
  // [144,60,100].
  for (auto byte : message.bytes) out.number(byte);
  out.end_array().member("projectTime", message.project_time);
}

void write_body(wire::Writer& out, const ServerMessage::Take& message) {
  out.member("id", message.id)
      .member("lane", message.lane)
      .member("start", message.start)
      .member("sampleRate", message.sample_rate)
      .member("frames", message.frames);
}

void write_body(wire::Writer& out, const ServerMessage::Error& message) { out.member("message", message.message); }

// Picks the tag from the type at compile time. The last branch takes whatever is not listed, so a
// new kind needs its own branch here or it goes out as "error"; a missing write_body overload, by
// contrast, stops the build.
template <class Kind>
constexpr const char* tag_of() {
  if constexpr (std::is_same_v<Kind, Hello>) return "hello";
  else if constexpr (std::is_same_v<Kind, ServerMessage::PluginParams>) return "pluginParams";
  else if constexpr (std::is_same_v<Kind, ServerMessage::Job>) return "job";
  else if constexpr (std::is_same_v<Kind, ServerMessage::PluginState>) return "pluginState";
  else if constexpr (std::is_same_v<Kind, ServerMessage::ProjectTaken>) return "projectTaken";
  else if constexpr (std::is_same_v<Kind, ServerMessage::Stats>) return "stats";
  else if constexpr (std::is_same_v<Kind, ServerMessage::Midi>) return "midi";
  else if constexpr (std::is_same_v<Kind, ServerMessage::Take>) return "take";
  else return "error";
}

}  // namespace

void write(wire::Writer& out, const ServerMessage& message) {
  std::visit(
      [&](const auto& kind) {
        // Inside the visitor the deduced type is a const reference; decay strips that, as
        // otherwise no is_same test in tag_of would match and each message would be tagged
        // "error".
        out.begin_object().member("type", tag_of<std::decay_t<decltype(kind)>>());
        write_body(out, kind);
        out.end_object();
      },
      message.kind);
}

// Only the failed state carries a second member, as in {"state":"failed","message":"..."}. The
// last branch relies on the three tests before it: an added alternative without its own test would
// reach the get for Failed and throw.
void write(wire::Writer& out, const SoundFontInfo& status) {
  out.begin_object();
  if (std::holds_alternative<SoundFontInfo::Missing>(status.kind)) out.member("state", "missing");
  else if (std::holds_alternative<SoundFontInfo::Loading>(status.kind)) out.member("state", "loading");
  else if (std::holds_alternative<SoundFontInfo::Ready>(status.kind)) out.member("state", "ready");
  else out.member("state", "failed").member("message", std::get<SoundFontInfo::Failed>(status.kind).message);
  out.end_object();
}

// VirtualMidiStatus belongs to another namespace, so argument-dependent lookup does not lead to
// this overload; code outside this namespace has to name it as protocol::write.
void write(wire::Writer& out, const virtual_midi::VirtualMidiStatus& status) {
  using Status = virtual_midi::VirtualMidiStatus;
  out.begin_object();
  if (const auto* ready = std::get_if<Status::Ready>(&status.kind)) out.member("state", "ready").member("name", ready->name);
  else if (std::holds_alternative<Status::Off>(status.kind)) out.member("state", "off");
  else out.member("state", "unavailable").member("message", std::get<Status::Unavailable>(status.kind).message);
  out.end_object();
}

// Before the first note the snapshot is all zeros; a count of 0 tells a page that the three times
// are not measurements.
void write(wire::Writer& out, const latency::NoteLatency& latency) {
  out.begin_object()
      .member("lastMs", latency.last_ms)
      .member("avgMs", latency.avg_ms)
      .member("maxMs", latency.max_ms)
      .member("count", latency.count)
      .end_object();
}

}  // namespace native_engine::protocol
