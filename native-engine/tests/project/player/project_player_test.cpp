/*
 * Exercises the project player from JSON text to output samples. Small builders write lanes and
 * clips as JSON, build turns them into a ProjectPlayer over a shared in-memory Library, and render
 * pulls frames from it under an allocation guard. Expected values come from the closed form of the
 * player's one-pole smoothers, so most level checks are a steady level times fade_in of the frame.
 * Other tests look into the player's public state, such as cursors, voices and smoother targets,
 * or put a fake plug-in into a lane. Order matters in the transport tests: start sets the cursors,
 * and the time passed to render then has to follow on.
 */
#include "project/player/project_player.hpp"

#include "project/document/project_diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "binary_reader.hpp"
#include "soundfont_bank.hpp"
#include "wire/project_records.hpp"
#include "support/alloc_guard.hpp"
#include "support/audio_rig.hpp"
#include "base/text.hpp"
#include "support/project_spec.hpp"

using test_support::spec_of;

namespace project = native_engine::project;
namespace media = native_engine::media;
namespace effects = native_engine::effects;
namespace plugins = native_engine::plugins;
namespace synth = native_engine::synth;
namespace wire = native_engine::wire;

using project::NoteEvent;
using project::ProjectPlayer;

namespace {

// The library's clips, the players and the expected curves share this rate. It makes the 5 ms lane
// fade 240 frames and the 10 ms send, return and volume glides 480 frames.
constexpr std::uint32_t rate = 48000;

// A number as JSON text that reads back to the same double.
std::string num(double value) {
  // Times are often written as frame / rate, for example 1000.0 / 48000. Rounded digits could move
  // an event to the neighbouring frame or make an exact comparison fail after parsing.
  return native_engine::text::shortest(value);
}

// A lane object with the five required members and `more` after them.
std::string lane(const std::string& id, const std::string& more = "", float gain = 1, float pan = 0) {
  // `more` goes straight before the closing brace, so it has to bring its own leading comma. Gain
  // and pan are floats here, so a test that needs a number past the float range writes the lane's
  // text itself.
  return R"({"id": ")" + id + R"(", "gain": )" + num(gain) + R"(, "pan": )" + num(pan) +
         R"(, "mute": false, "solo": false)" + more + "}";
}

// The parameter order differs from the JSON order: length comes before offset here. clip("ramp",
// 2, 1, 0.5, 0.7) starts at 2 s, lasts 1 s and reads its audio from 0.5 s on.
std::string clip(const std::string& key, double start = 0, double length = 10, double offset = 0,
                 float gain = 1) {
  return R"({"key": ")" + key + R"(", "start": )" + num(start) + R"(, "offset": )" + num(offset) +
         R"(, "length": )" + num(length) + R"(, "gain": )" + num(gain) + "}";
}

// A library holding constant stereo clips ("dc": 0.5 / 0.25, "mono": 0.5 on both sides) and a
// ramp ("ramp": frame i holds i / 1000 on the left, -i / 1000 on the right), all at 48 kHz.
struct Library {
  media::MediaLibrary media;
  // "dc" and "mono" hold 48000 frames, one second, while clip asks for ten seconds by default. A
  // render of either that goes past 1 s therefore runs out of samples, so tests keep their
  // positions below that.
  Library() {
    add("dc", std::vector<float>(2 * 48000, 0.0f), false,
        [](std::size_t i) { return i % 2 == 0 ? 0.5f : 0.25f; });
    add("mono", std::vector<float>(2 * 48000, 0.0f), true, [](std::size_t) { return 0.5f; });
    // i counts interleaved samples, so i / 2 is the frame: samples 20 and 21 are frame 10 and hold
    // 0.01 and -0.01. The last of the 2000 frames holds 1.999, so a sample's value tells which
    // source frame was read.
    add("ramp", std::vector<float>(2 * 2000, 0.0f), false, [](std::size_t i) {
      const float v = static_cast<float>(i / 2) / 1000.0f;
      return i % 2 == 0 ? v : -v;
    });
    // Three interleaved frames of 16384 on the left and -16384 on the right, which play as 0.5 and
    // -0.5 after scaling by 1/32768.
    media::I16 shorts = {16384, -16384, 16384, -16384, 16384, -16384};
    media.begin("i16");
    media.finish("i16", media::ClipAudio{std::move(shorts), 3, rate, false});
  }
  template <class F>
  void add(const std::string& key, std::vector<float> samples, bool mono, F value) {
    // The values passed in serve just for their length; each is replaced by value(i), with even i
    // on the left and odd i on the right.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = value(i);
    // Taken before the move below, which hands the vector's contents on and would leave no size to
    // read.
    const std::size_t frames = samples.size() / 2;
    media.begin(key);
    // The mono flag says that both sides are alike; the samples are still two interleaved
    // channels, so the frame count is half the sample count either way.
    media.finish(key, media::ClipAudio{std::move(samples), frames, rate, mono});
  }
};

// Passes no SoundFont, so a lane with a "gm" instrument ends up without one. Tests that need
// General MIDI call ProjectPlayer::build themselves with the bank from timgm.
ProjectPlayer build(const std::string& json, const Library& library, const project::Routing& routing = {}) {
  return ProjectPlayer::build(spec_of(json), library.media, nullptr, rate, routing);
}

// Renders `frames` frames in calls of at most `block` frames, each under the allocation guard.
std::vector<float> render(ProjectPlayer& player, std::size_t frames, std::size_t channels = 2,
                          double start = 0, float master = 1.0f, bool playing = true, std::size_t block = 4096,
                          std::uint32_t at_rate = rate) {
  std::vector<float> out(frames * channels, 0.0f);
  // Advances by m whatever the player did with the chunk. A player call renders at most 4096
  // frames, so a `block` above that would leave silent gaps in `out` while the time moves on.
  for (std::size_t done = 0; done < frames;) {
    const std::size_t m = std::min<std::size_t>(block, frames - done);
    const auto chunk = std::span(out).subspan(done * channels, m * channels);
    {
      // The guard covers the player's call alone; `out` and the chunk's span are made before it,
      // so an allocation it catches comes from rendering.
      test_support::AllocGuard guard;
      // Each call's time is worked out from the frames done so far instead of being added up, so
      // rounding does not build up over many calls. With at_rate 48000 and blocks of 128, the
      // third call starts at start + 256 / 48000.
      player.render(chunk, channels, start + static_cast<double>(done) / at_rate, at_rate, master, playing);
    }
    done += m;
  }
  return out;
}

// The first frame of an interleaved stereo render that is not silent; none when all are.
std::optional<std::size_t> first_sound(const std::vector<float>& out) {
  // Compares with exact zero, so the faintest first sample counts. That is what lets tests name a
  // note's exact starting frame even though the lane is still fading in.
  for (std::size_t k = 0; 2 * k + 1 < out.size(); ++k)
    if (out[2 * k] != 0.0f || out[2 * k + 1] != 0.0f) return k;
  return std::nullopt;
}

// The General MIDI bank of the tests' machine.
std::shared_ptr<const keldra::SoundFont> timgm() {
  // A bank that cannot be loaded marks the test as failed here but still returns null, so callers
  // assert on the pointer before they use it.
  auto bank = test_support::general_midi_bank();
  EXPECT_TRUE(bank);
  return bank;
}

// The value after k + 1 frames of a smoother gliding from `from` to `to` with time constant T.
float glide(float from, float to, double seconds, std::size_t k) {
  // The per-frame factor is c = exp(-1 / (rate * seconds)), and after k + 1 frames the distance
  // left is c^(k + 1) of the first. For 5 ms, c = exp(-1/240): the first frame has covered about
  // 0.4 % of the way and frame 239 about 63 %.
  const double c = std::exp(-1.0 / (rate * seconds));
  return static_cast<float>(to + (from - to) * std::pow(c, static_cast<double>(k + 1)));
}

// The gain curve of a lane whose target is 1 from its first rendered frame, since a lane's gain
// smoother starts at 0. fade_in(511) is 1 - exp(-512/240), about 0.88. Tests multiply a lane's
// steady level by it.
float fade_in(std::size_t k) {
  return glide(0.0f, 1.0f, 0.005, k);
}

// Leaves room for the rounding between glide's closed form and a player that takes one smoother
// step per frame.
constexpr float tolerance = 2e-5f;

// Needs a lane that has an instrument, and one of the synth kind: std::get throws for another
// kind. The reference points into the player, so it can be taken once and read again after each
// render, start or stop.
const synth::Synth& lane_synth(ProjectPlayer& player, std::size_t lane) {
  return std::get<project::Instrument::Synth>(player.lanes[lane].instrument->kind()).synth;
}

// The voices sounding or releasing a note: (stage, velocity gain) of each active voice.
std::vector<std::pair<synth::VoiceStage, float>> voices_of(const synth::Synth& s, std::uint8_t note) {
  std::vector<std::pair<synth::VoiceStage, float>> found;
  // Voices in their release are included. A note that has ended may therefore still be found here;
  // use sounding to ask whether it is held.
  for (const auto& voice : s.voices())
    if (voice.active && voice.note == note) found.emplace_back(voice.stage, voice.velocity_gain);
  return found;
}

// Whether a voice of the note is in its attack or decay (started and not released).
bool sounding(const synth::Synth& s, std::uint8_t note) {
  for (const auto& voice : voices_of(s, note))
    if (voice.first != synth::VoiceStage::Release) return true;
  return false;
}

// Asks a fresh synth for the gain it gives this velocity instead of repeating the curve in the
// tests, so the expected value follows the synth. The lookup with at(0) throws if the note started
// no voice.
float velocity_gain(std::uint8_t velocity) {
  synth::Synth reference(static_cast<float>(rate));
  reference.note_on(60, velocity);
  return voices_of(reference, 60).at(0).second;
}

// A plug-in instrument that remembers its notes with their offsets and the block lengths it
// processed, and plays 1 on the left, -0.5 on the right.
struct FakePlugin final : plugins::NativePlugin {
  // notes and offsets grow together, so entry i of one belongs to entry i of the other. A velocity
  // of 0 in notes is a note-off.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> notes;
  std::vector<std::uint32_t> offsets;
  std::vector<std::size_t> blocks;
  int all_off = 0;
  plugins::PluginInfo description{"clap:fake", "Fake", "Tests", "instrument", "clap"};
  FakePlugin() {  // notes arrive while rendering, which must not allocate
    // Room for 64 entries per list. A test that sends more notes or renders more blocks than that
    // makes push_back allocate inside the render and trips the guard.
    notes.reserve(64);
    offsets.reserve(64);
    blocks.reserve(64);
  }
  const plugins::PluginInfo& info() const override { return description; }
  void process(std::span<float> left, std::span<float> right) override {
    blocks.push_back(left.size());
    // Adds to the buffers instead of setting them, so the expected 1 and -0.5 come out only if the
    // lane hands the plug-in cleared buffers.
    for (float& x : left) x += 1.0f;
    for (float& x : right) x -= 0.5f;
  }
  void note(std::uint8_t key, std::uint8_t velocity, std::uint32_t offset) override {
    notes.emplace_back(key, velocity);
    offsets.push_back(offset);
  }
  void all_notes_off() override { ++all_off; }
  std::shared_ptr<plugins::PluginControl> control() override { return nullptr; }
};

// Gives a built lane the fake in place of whatever instrument it had. The lane keeps its notes, so
// a lane written with notes and no instrument starts to play them through the fake.
FakePlugin& install_plugin(ProjectPlayer& player, std::size_t lane) {
  auto plugin = std::make_unique<FakePlugin>();
  // Taken before the pointer moves into the lane. The object itself stays where it is on the heap,
  // so the reference holds for as long as the lane keeps this instrument.
  FakePlugin& ref = *plugin;
  // The second member is the plug-in's working buffer: block_frames samples for each of the two
  // planar channels, made here so that rendering need not allocate.
  player.lanes[lane].instrument.emplace(
      project::Instrument::Native{std::move(plugin), std::vector<float>(2 * ProjectPlayer::block_frames)});
  return ref;
}

}  // namespace

// ---- build ----

TEST(NoteEvents, SortByTimeThenVelocityWithNoteOffsFirst) {
  // Each note is {on, off, pitch, velocity} and gives two events {time, pitch, velocity}. Velocity
  // 0 marks a note-off, which is why a note written with velocity 0 has to be raised to 1:
  // otherwise its start would read as an end.
  const std::vector<project::NoteSpec> notes = {
      {1.0, 2.0, 60, 0},   // velocity 0 plays as 1
      {0.5, 0.5, 61, 90},  // off at its own on: the off comes first
      {3.0, 4.0, 62, 90},
      {3.0, 4.0, 63, 40},  // same start: the softer note-on first
  };
  // Sorting by velocity within one time puts the offs first, as they carry 0. At 3.0 s the order
  // is 40 then 90 although the notes were given the other way round; at 4.0 s the two offs tie and
  // keep pitch 62 before 63.
  const std::vector<NoteEvent> expected = {
      {0.5, 61, 0},  {0.5, 61, 90}, {1.0, 60, 1}, {2.0, 60, 0},
      {3.0, 63, 40}, {3.0, 62, 90}, {4.0, 62, 0}, {4.0, 63, 0},
  };
  EXPECT_EQ(project::note_events(notes), expected);

  // A plain less-than treats the two zeros as equal and would leave pitch 1 first, as given. Pitch
  // 2 in front shows that the time order tells them apart.
  const std::vector<project::NoteSpec> zeros = {{0.0, 1.0, 1, 5}, {-0.0, 1.0, 2, 5}};
  const auto events = project::note_events(zeros);
  EXPECT_EQ(events[0].pitch, 2) << "-0.0 sorts before +0.0";
}

TEST(ProjectPlayer, BuildKeepsFoundClipsAndCountsMissingOnes) {
  Library library;
  // "nowhere" appears twice on lane a and counts twice, so the tally is of clips and not of
  // distinct keys. The dc clip has length -3, which is raised to 0 and gives end = start = 1.0.
  const auto player =
      build(R"({"lanes": [)" +
                lane("a", R"(, "clips": [)" + clip("nowhere") + "," + clip("dc", 1, -3) + "," +
                              clip("nowhere") + "]") +
                "," + lane("b", R"(, "clips": [)" + clip("ramp", 2, 1, 0.5, 0.7) + "]") + "]}",
            library);
  EXPECT_EQ(player.missing, 2u);
  ASSERT_EQ(player.lanes[0].clips.size(), 1u);
  EXPECT_EQ(player.lanes[0].clips[0].end, 1.0) << "a negative length counts as 0";
  ASSERT_EQ(player.lanes[1].clips.size(), 1u);
  const auto& c = player.lanes[1].clips[0];
  // Compares the audio pointers: the player's clip shares the library's audio instead of holding
  // its own copy.
  EXPECT_EQ(c.audio, library.media.get("ramp"));
  EXPECT_EQ(c.start, 2.0);
  EXPECT_EQ(c.offset, 0.5);
  EXPECT_EQ(c.end, 3.0);
  EXPECT_FLOAT_EQ(c.gain, 0.7f);
  EXPECT_EQ(player.lanes[1].id, "b");
}

TEST(ProjectPlayer, BuildResolvesSendsSmoothersAndRouting) {
  Library library;
  // The lanes are a, b, a and the buses fx, dry, fx, so both a lane id and a bus id are given
  // twice. Send levels are stored by bus index, one for each bus in document order.
  const auto player = build(R"({"lanes": [)" + lane("a", R"(, "sends": {"fx": 0.5, "dry": -1, "none": 3})") +
                                "," + lane("b", "", 0.8f, -0.25f) + "," + lane("a") + R"(],
                               "buses": [{"id": "fx", "returnLevel": 0.75}, {"id": "dry", "returnLevel": 1},
                                         {"id": "fx", "returnLevel": 0}]})",
                            library, project::Routing{"a", "b"});
  const auto& a = player.lanes[0];
  // Traced by bus: fx takes 0.5, dry's -1 is raised to 0, and the second fx takes 0.5 again. The
  // entry "none" matches no bus and is dropped. Lane b names no sends and still gets three zeros.
  EXPECT_EQ(a.send_levels, (std::vector<float>{0.5f, 0.0f, 0.5f}))
      << "a bus id given twice takes the entry twice";
  ASSERT_EQ(a.send_smoothers.size(), 3u);
  // Current and target are equal, so a send plays at its level from the first frame and does not
  // fade in; the lane's gain fade already covers the start.
  EXPECT_EQ(a.send_smoothers[0].current, 0.5f);
  EXPECT_EQ(a.send_smoothers[0].target, 0.5f);
  EXPECT_FLOAT_EQ(a.send_smoothers[0].coefficient, std::exp(-1.0f / (48000.0f * 0.010f)));
  EXPECT_EQ(player.lanes[1].send_levels, (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(a.gain_smoother.current, 0.0f) << "every lane fades in";
  // The target is 0 as well although the lane's gain is 1. The build leaves it there, and
  // rendering sets it from gain, mute, solo and automation.
  EXPECT_EQ(a.gain_smoother.target, 0.0f);
  EXPECT_FLOAT_EQ(a.gain_smoother.coefficient, std::exp(-1.0f / (48000.0f * 0.005f)));
  EXPECT_EQ(player.lanes[1].pan_smoother.current, -0.25f);
  EXPECT_FLOAT_EQ(player.lanes[1].gain, 0.8f);
  EXPECT_EQ(player.buses[0].return_smoother.current, 0.75f);
  EXPECT_EQ(player.live_lane, 0u) << "the first lane with the id";
  EXPECT_EQ(player.monitor_lane, 1u);
  EXPECT_EQ(player.volume.current, 1.0f);
  // The working buffers have their full size after the build: 4096 interleaved stereo frames in
  // scratch and 4096 samples per side for the master. A render call is capped to the same 4096
  // frames.
  EXPECT_EQ(player.scratch.size(), 8192u);
  EXPECT_EQ(player.master.left.size(), 4096u);

  // An id that matches no lane leaves the route unset, as does an id that was not given. Without
  // buses the list of send levels is empty.
  const auto unrouted =
      build(R"({"lanes": [)" + lane("a") + "]}", library, project::Routing{"x", std::nullopt});
  EXPECT_FALSE(unrouted.live_lane);
  EXPECT_FALSE(unrouted.monitor_lane);
  EXPECT_TRUE(unrouted.lanes[0].send_levels.empty());
}

// Inserts that shape time ranges, such as fadeIn, become envelopes in strip.ranges, and the others
// stay in strip.inserts. Positions in strip.inserts therefore differ from those in the document:
// "g" is second there and has index 0 here.
TEST(ProjectPlayer, BuildSplitsStripsIntoInsertsAndRanges) {
  Library library;
  const auto player = build(R"({"lanes": [)" + lane("a", R"(, "inserts": [
      {"id": "f", "type": "fadeIn", "enabled": true, "params": {"endSeconds": 1}},
      {"id": "g", "type": "gain", "enabled": true},
      {"id": "off", "type": "silence", "enabled": false},
      {"id": "what", "type": "unknown", "enabled": true}])") +
                                R"(],
      "masterInserts": [{"id": "m", "type": "limiter", "enabled": true}]})",
                            library);
  const auto& strip = player.lanes[0].strip;
  // An insert of an unknown type keeps its place, while the disabled silence range leaves nothing
  // behind in either list.
  ASSERT_EQ(strip.inserts.size(), 2u);
  EXPECT_EQ(strip.inserts[0].id(), "g");
  EXPECT_EQ(strip.inserts[1].id(), "what");
  ASSERT_EQ(strip.ranges.size(), 1u) << "a disabled range gives no envelope";
  EXPECT_EQ(strip.ranges[0].end, 1.0);
  ASSERT_EQ(player.master.inserts.size(), 1u);
}

TEST(Automation, ResolvesTargetsOrDropsThem) {
  // The fade goes to the ranges, so the compressor has insert index 0 and the plug-in index 1.
  // These are the indices that the expected targets below use.
  const auto given =
      spec_of(R"({"lanes": [)" + lane("a", R"(, "inserts": [
      {"id": "fade", "type": "fadeOut", "enabled": true},
      {"id": "c", "type": "compressor", "enabled": true},
      {"id": "p", "type": "native", "enabled": true, "pluginId": "clap:x"}])") +
              R"(], "buses": [{"id": "fx", "returnLevel": 1}, {"id": "fx", "returnLevel": 1}]})");
  using A = project::Automation;
  // An empty target means that the automation is dropped. Names are matched with their case, so
  // "Volume" and "Ratio" find nothing. A plug-in parameter is "p" and a whole number up to
  // 4294967295, the largest 32-bit value, with an optional plus sign and nothing before or after
  // it. A bus id given twice resolves to the first bus, unlike a lane's sends, which reach both.
  struct Case {
    std::string automation;
    std::optional<A::Target> target;
  } cases[] = {
      {R"("target": "volume")", A::Volume{}},
      {R"("target": "pan", "busId": "ignored")", A::Pan{}},
      {R"("target": "Volume")", std::nullopt},
      {R"("target": "send", "busId": "fx")", A::Send{0}},
      {R"("target": "send", "busId": "nope")", std::nullopt},
      {R"("target": "send")", std::nullopt},
      {R"("target": "insertParam", "insertId": "c", "param": "ratio")", A::InsertParam{0, 1}},
      {R"("target": "insertParam", "insertId": "c", "param": "Ratio")", std::nullopt},
      {R"("target": "insertParam", "insertId": "fade", "param": "startSeconds")", std::nullopt},
      {R"("target": "insertParam", "insertId": "c")", std::nullopt},
      {R"("target": "insertParam", "insertId": "p", "param": "p0")", A::PluginParam{1, 0}},
      {R"("target": "insertParam", "insertId": "p", "param": "p+7")", A::PluginParam{1, 7}},
      {R"("target": "insertParam", "insertId": "p", "param": "p4294967295")", A::PluginParam{1, 4294967295u}},
      {R"("target": "insertParam", "insertId": "p", "param": "p4294967296")", std::nullopt},
      {R"("target": "insertParam", "insertId": "p", "param": "p")", std::nullopt},
      {R"("target": "insertParam", "insertId": "p", "param": "p-1")", std::nullopt},
      {R"("target": "insertParam", "insertId": "p", "param": "p12x")", std::nullopt},
      {R"("target": "insertParam", "insertId": "p", "param": "p+")", std::nullopt},
      {R"("target": "insertParam", "insertId": "p", "param": " p1")", std::nullopt},
      {R"("target": "elsewhere")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto lane_spec = given.lanes[0];
    // Each case is wrapped into a full record with one point, as an automation without points
    // would be dropped whatever its target. The string is a named variable because the parsed
    // document keeps reading from it.
    const std::string json =
        "{" + c.automation + R"(, "min": 1, "max": -2, "points": [{"time": 1, "value": 0}]})";
    auto document = wire::parse(json);  // the document reads from the text in place
    ASSERT_TRUE(document);
    // Replaces the list with this one entry, so the result holds at most one automation and tells
    // of this case alone.
    lane_spec.automation = {wire::read<project::AutomationSpec>(document->root()).value()};
    const auto resolved = project::automation_of(lane_spec, given);
    if (!c.target) {
      EXPECT_TRUE(resolved.empty()) << c.automation;
      continue;
    }
    ASSERT_EQ(resolved.size(), 1u) << c.automation;
    EXPECT_EQ(resolved[0].target, *c.target) << c.automation;
    EXPECT_EQ(resolved[0].lo, -2.0f) << "min above max swaps the bounds";
    EXPECT_EQ(resolved[0].hi, 1.0f);
  }

  // The same lane with a target that resolves but an empty list of points, so the empty result can
  // come only from the points.
  auto empty = given.lanes[0];
  empty.automation = {project::AutomationSpec{"volume", {}, {}, {}, 0, 1, {}}};
  EXPECT_TRUE(project::automation_of(empty, given).empty()) << "no points";
}

TEST(Automation, SortsPointsAndEvaluatesStepsAndLines) {
  // The points are out of order, with two at 1.0 s and two at 3.0 s. Volume needs neither a lane
  // insert nor a bus, so an empty project is enough to resolve it.
  project::AutomationSpec given{
      "volume",
      {},
      {},
      {},
      0,
      1,
      {{3.0, 0.5f, ""}, {1.0, 0.0f, "step"}, {2.0, 1.0f, "linear"}, {3.0, 0.9f, ""}, {1.0, 0.2f, "step"}}};
  project::LaneSpec lane_spec;
  lane_spec.automation = {given};
  const auto automation = project::automation_of(lane_spec, project::ProjectSpec{}).at(0);
  const std::vector<project::AutomationPoint> sorted = {
      {1.0, 0.0f, true}, {1.0, 0.2f, true}, {2.0, 1.0f, false}, {3.0, 0.5f, false}, {3.0, 0.9f, false}};
  EXPECT_EQ(automation.points, sorted) << "stable by time";
  // Before the first point its value holds, and exactly at 1.0 the first of the pair still counts.
  // Just after it the second pair member takes over and its step holds 0.2 until 2.0. From 2.0 to
  // 3.0 the line runs from 1.0 to 0.5, giving 0.75 halfway; at 3.0 and later the last point's 0.9
  // holds.
  struct Case {
    double t;
    float value;
  } cases[] = {{0.0, 0.0f}, {1.0, 0.0f}, {1.5, 0.2f}, {2.0, 1.0f}, {2.5, 0.75f}, {3.0, 0.9f}, {9.0, 0.9f}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(automation.value_at(c.t), c.value) << c.t;
}

TEST(Instruments, SynthRecordsPlayTheirPresetAtFullVolume) {
  // Preset names are matched with their case: "bell" is index 5, while "Bell" falls back to index
  // 0. An unmatched name still yields an instrument, so the lane is not left silent.
  struct Case {
    const char* preset;
    std::size_t index;
  } cases[] = {{"keys", 0}, {"bell", 5}, {"Bell", 0}, {"", 0}};
  for (const Case& c : cases) {
    const auto instrument = project::instrument_of(
        project::InstrumentSpec{project::InstrumentSpec::Synth{c.preset}}, nullptr, rate);
    ASSERT_TRUE(instrument) << c.preset;
    const auto& s = std::get<project::Instrument::Synth>(instrument->kind()).synth;
    EXPECT_EQ(s.preset(), c.index) << c.preset;
    EXPECT_EQ(s.volume(), 1.0f);
    EXPECT_EQ(s.sample_rate(), 48000.0f);
  }
}

// A synth lane hands a block's notes to the synth with their frames, a list of them at a time: a
// block with far more notes than one list holds sounds as the same notes in small blocks.
TEST(Instruments, ASynthLaneWithManyNotesInOneBlockSoundsThemInPlace) {
  std::vector<project::NoteEvent> events;
  // Starts at 0, 5, ... 4095 give 820 notes and 1640 events. Pitches come round after 37 notes, or
  // 185 frames, and a note lasts 30 frames, so two notes of one pitch do not overlap and each off
  // ends the note it belongs to.
  for (std::size_t frame = 0; frame < 4096; frame += 5) {
    const auto pitch = static_cast<std::uint8_t>(40 + frame % 37);
    events.push_back({static_cast<double>(frame) / rate, pitch, 100});
    events.push_back({static_cast<double>(frame + 30) / rate, pitch, 0});
  }
  // Stable, so events of one time keep the order in which they were pushed. At frame 30 the off of
  // the note from frame 0 was pushed before the on of the note from frame 30 and stays ahead of
  // it.
  std::stable_sort(events.begin(), events.end(),
                   [](const project::NoteEvent& a, const project::NoteEvent& b) { return a.time < b.time; });
  std::vector<float> outputs[2];
  // One call over the whole run against 32 calls of 128 frames, each pass with a new instrument so
  // that no voice carries over. The comparison in the index below stores the large block's output
  // first and the small blocks' second.
  for (const std::size_t block : {4096u, 128u}) {
    auto instrument =
        project::instrument_of(project::InstrumentSpec{project::InstrumentSpec::Synth{"pluck"}}, nullptr, rate);
    ASSERT_TRUE(instrument);
    std::vector<float>& out = outputs[block == 128];
    std::vector<float> scratch(2 * project::Strip::block_frames);
    std::size_t cursor = 0;
    for (std::size_t frame = 0; frame < 4096; frame += block) {
      // render_rt returns how many events it used up, and the next call gets the list from there
      // on. scratch is reused without clearing, so equal outputs also need each call to replace
      // what the last one left.
      cursor += instrument->render_rt(scratch, block, std::span(events).subspan(cursor),
                                      static_cast<double>(frame) / rate, rate);
      out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(2 * block));
    }
    // A note-off falls 30 frames after its note-on, so the notes from 4070, 4075, 4080, 4085, 4090
    // and 4095 end at frame 4100 or later. Their six offs remain; the one from 4065 ends at 4095
    // and is still taken.
    EXPECT_EQ(cursor, events.size() - 6) << "the last notes end after the run";
  }
  float worst = 0.0f;
  for (std::size_t i = 0; i < outputs[0].size(); ++i) worst = std::max(worst, std::fabs(outputs[0][i] - outputs[1][i]));
  EXPECT_LE(worst, 1e-6f);
  // Two silent outputs would match as well, so the peak shows that the notes were played.
  float peak = 0.0f;
  for (const float v : outputs[0]) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.05f);
}

TEST(Instruments, ThoseThatCannotBeMadeLeaveTheLaneWithout) {
  EXPECT_FALSE(project::instrument_of(std::nullopt, nullptr, rate));
  EXPECT_FALSE(
      project::instrument_of(project::InstrumentSpec{project::InstrumentSpec::Gm{0, 0}}, nullptr, rate))
      << "no SoundFont";
  // Capturing starts after the two cases above, so the count of lines below covers the three
  // plug-in records alone: an id that is not found, a state that does not decode, and an id with
  // control characters.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(project::instrument_of(
      project::InstrumentSpec{project::InstrumentSpec::Native{"clap:not.here", std::nullopt}}, nullptr,
      rate));
  EXPECT_FALSE(project::instrument_of(
      project::InstrumentSpec{project::InstrumentSpec::Native{"vst3:x", std::string("not base64!")}}, nullptr,
      rate));
  // The id comes from the page: its line breaks and escape codes stay inside the one line.
  EXPECT_FALSE(project::instrument_of(
      project::InstrumentSpec{project::InstrumentSpec::Native{"clap:a\nforged line\x1b[2J", std::nullopt}}, nullptr,
      rate));
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("[plugins] "), std::string::npos) << errors;
  EXPECT_NE(errors.find("damaged"), std::string::npos) << errors;
  // One line for each of the three failures. A line break let through from the third id would make
  // it four.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 3) << errors;
  EXPECT_EQ(errors.find('\x1b'), std::string::npos) << errors;
  EXPECT_EQ(errors.find("\nforged line"), std::string::npos) << errors;

  // The lane's clips still play.
  Library library;
  // The build passes no SoundFont, so the lane's "gm" instrument cannot be made. Its clip must
  // still sound: at frame 511 the left side is 0.5 times fade_in(511), about 0.44.
  auto player = build(R"({"lanes": [)" +
                          lane("g", R"(, "instrument": {"kind": "gm", "program": 1, "bank": 0},
                                          "notes": [[0, 1, 60, 100]], "clips": [)" +
                                        clip("dc") + "]") +
                          "]}",
                      library);
  EXPECT_FALSE(player.lanes[0].instrument);
  const auto out = render(player, 512);
  EXPECT_NEAR(out[2 * 511], 0.5f * fade_in(511), tolerance);
}

TEST(Instruments, GeneralMidiRecordsPlayOnTheirChannel) {
  const auto font = timgm();
  ASSERT_TRUE(font);
  // Bank 128 selects channel 9, counted from 0, which is the General MIDI percussion channel; the
  // other banks here use channel 0. Program 200 lies past the 128 MIDI programs and still gives an
  // instrument.
  struct Case {
    std::uint8_t program;
    std::uint16_t bank;
    std::int32_t channel;
  } cases[] = {{200, 0, 0}, {0, 128, 9}, {5, 1, 0}};
  for (const Case& c : cases) {
    auto instrument = project::instrument_of(
        project::InstrumentSpec{project::InstrumentSpec::Gm{c.program, c.bank}}, font, rate);
    ASSERT_TRUE(instrument);
    auto& player = std::get<project::Instrument::Gm>(instrument->kind()).player;
    EXPECT_EQ(player.channel(), c.channel) << c.bank;
  }

  // A lane's notes mark the player's held keys; stopping clears them.
  Library library;
  auto player = ProjectPlayer::build(
      spec_of(R"({"lanes": [)" + lane("g", R"(, "instrument": {"kind": "gm", "program": 0, "bank": 0},
                                              "notes": [[0, 1, 60, 100], [0, 0.001, 70, 100]])") +
              "]}"),
      library.media, font, rate, {});
  ASSERT_TRUE(player.lanes[0].instrument);
  const auto& gm = std::get<project::Instrument::Gm>(player.lanes[0].instrument->kind()).player;
  // 256 frames are about 5.3 ms. Note 70 ends after 1 ms, or 48 frames, so within this block it is
  // both started and released, while note 60 is held for a second.
  render(player, 256);
  // The first word of held() has one bit for each key from 0 to 63, so key 60 is bit 60. The exact
  // comparison also says that no other key in that range is held.
  EXPECT_EQ(gm.held()[0], std::uint64_t{1} << 60);
  player.stop();
  EXPECT_EQ(gm.held()[0], 0u);
}

// ---- render ----

TEST(ProjectRender, ClipsComeOutThroughGainAndThePanLaw) {
  Library library;
  // Half-way pans use this factor: cos and sin of 45 degrees, about 0.707.
  const float c45 = std::cos(std::numbers::pi_v<float> / 4);
  // Two stereo clips that must not sway the choice of pan law: one plays from 0 s with gain 0, the
  // other starts at 2 s, far after the 5000 frames rendered here.
  const std::string silent_stereo = "," + clip("dc", 0, 1, 0, 0) + "," + clip("dc", 2, 1);
  const std::string synth = R"(, "instrument": {"kind": "synth", "preset": "keys"})";
  // Two pan laws are covered. Balance moves one side into the other: at pan 0.5 with gain 2, (1.0,
  // 0.5) becomes 1.0 * 0.707 on the left and 0.5 + 0.707 on the right. Equal power is for lanes
  // that sound mono clips alone: at the centre 0.5 becomes 0.354 on both sides. The last case
  // gives 1.0 on the right, as balance adds both sides where equal power would give 0.5.
  struct Case {
    const char* key;
    float pan;
    float gain;
    float left, right;  // the steady output for the clip's frame (0.5, 0.25) or (0.5, 0.5)
    std::string more_clips = "";
    std::string lane_more = "";
  } cases[] = {
      {"dc", 0.0f, 1.0f, 0.5f, 0.25f},   // balance law at the centre: unchanged
      {"dc", -1.0f, 1.0f, 0.75f, 0.0f},  // balance fully left: L + R on the left
      {"dc", 1.0f, 1.0f, 0.0f, 0.75f},   // fully right: L + R on the right
      {"dc", 0.5f, 2.0f, 1.0f * c45, 0.5f + 1.0f * c45},
      {"mono", 0.0f, 1.0f, 0.5f * c45, 0.5f * c45},  // mono clips alone: equal power
      {"mono", 1.0f, 1.0f, 0.0f, 0.5f},
      {"mono", -1.0f, 0.5f, 0.25f, 0.0f},
      // Stereo clips that are silent or elsewhere do not count for the choice.
      {"mono", 1.0f, 1.0f, 0.0f, 0.5f, silent_stereo},
      // A lane with an instrument keeps the balance law.
      {"mono", 1.0f, 1.0f, 0.0f, 1.0f, "", synth},
  };
  for (const Case& c : cases) {
    auto player = build(
        R"({"lanes": [)" +
            lane("a", R"(, "clips": [)" + clip(c.key) + c.more_clips + "]" + c.lane_more, c.gain, c.pan) +
            "]}",
        library);
    const auto out = render(player, 5000);
    // The frames lie on both sides of a 128-frame boundary and of the 4096-frame call boundary,
    // where a smoother that restarted or skipped a step would show as a jump from fade_in.
    for (std::size_t k : {0u, 10u, 127u, 128u, 4095u, 4096u, 4999u}) {
      EXPECT_NEAR(out[2 * k], c.left * fade_in(k), tolerance) << c.key << " pan " << c.pan << " frame " << k;
      EXPECT_NEAR(out[2 * k + 1], c.right * fade_in(k), tolerance)
          << c.key << " pan " << c.pan << " frame " << k;
    }
  }
}

TEST(ProjectRender, ClipsReadTheirSourceSampleAccurately) {
  Library library;
  // A ramp clip starting mid-block at frame 1000, from 0.1 s into its audio (frame 4800 does not
  // exist: the ramp has 2000 frames, so use an offset inside it), with a 16-bit clip beside it.
  auto player = build(R"({"lanes": [)" +
                          lane("a", R"(, "clips": [)" + clip("ramp", 1000.0 / rate, 1.0, 10.0 / rate) + "]") +
                          "," + lane("b", R"(, "clips": [)" + clip("i16", 0, 1) + "]") + "]}",
                      library);
  // Set before the first render, so lane b's gain stays at the 0 it starts from and not one sample
  // of the 16-bit clip mixes into the ramp.
  player.lanes[1].mute = true;
  auto out = render(player, 4096);
  EXPECT_EQ(out[2 * 999], 0.0f) << "before the clip starts";
  // The clip starts at frame 1000 and at source frame 10, so output frame k reads source frame k -
  // 990. Frame 1097, for example, reads 107 and expects 0.107 on the left, times the lane's fade.
  for (std::size_t k = 1000; k < 2990; k += 97) {
    const float v = static_cast<float>(k - 1000 + 10) / 1000.0f;
    EXPECT_NEAR(out[2 * k], v * fade_in(k), 1e-4f) << k;
    EXPECT_NEAR(out[2 * k + 1], -v * fade_in(k), 1e-4f) << k;
  }
  // Source frame 1999 is the last: reading it (or past it) adds nothing.
  EXPECT_NEAR(out[2 * 2988], 1.998f, 1e-3f);
  // Output frame 2989 would read source frame 1999, the last one, and gives nothing. Frame 2988
  // reads 1998 and is the last that sounds, with the fade so near to 1 that it is left out of the
  // expected value.
  EXPECT_EQ(out[2 * 2989], 0.0f);
  EXPECT_EQ(out[2 * 3500], 0.0f);

  // 16-bit samples are scaled by 1/32768; the clip of three frames sounds for two.
  auto shorts =
      build(R"({"lanes": [)" + lane("b", R"(, "clips": [)" + clip("i16", 0, 1) + "]") + "]}", library);
  // Four stereo frames: out[0] is the left of frame 0, out[3] the right of frame 1 and out[4] the
  // left of frame 2, the clip's last source frame, which is silent.
  out = render(shorts, 4);
  EXPECT_NEAR(out[0], 0.5f * fade_in(0), tolerance);
  EXPECT_NEAR(out[3], -0.5f * fade_in(1), tolerance);
  EXPECT_EQ(out[4], 0.0f);
}

TEST(ProjectRender, ClipsSoundOnlyWhilePlayingAndInsideTheirRange) {
  Library library;
  auto player = build(
      R"({"lanes": [)" +
          lane("a", R"(, "clips": [)" + clip("dc", 0.01, 0.01) + "," + clip("dc", 0, 1, 0, 0) + "]") + "]}",
      library);
  // Rendering while stopped must not sound the clip although the block covers its range. The
  // player is then used again for the playing case from the same time 0.
  auto stopped = render(player, 2048, 2, 0, 1, false);
  EXPECT_TRUE(std::all_of(stopped.begin(), stopped.end(), [](float x) { return x == 0.0f; }));
  auto out = render(player, 2048);
  // The clip runs from 0.01 s to 0.02 s, frames 480 to 959. The start is inside the range and the
  // end is outside it, so 480 sounds and 960 is silent.
  EXPECT_EQ(out[2 * 479], 0.0f);
  EXPECT_NE(out[2 * 480], 0.0f);
  EXPECT_NE(out[2 * 959], 0.0f);
  EXPECT_EQ(out[2 * 960], 0.0f) << "the clip ends at start + length";
}

TEST(ProjectRender, MuteSoloAndTheirFades) {
  Library library;
  // Lane b is panned fully right with a mono clip, so any part of it that came through would raise
  // the right side above lane a's own 0.25.
  const std::string two = R"({"lanes": [)" + lane("a", R"(, "clips": [)" + clip("dc") + "]") + "," +
                          lane("b", R"(, "clips": [)" + clip("mono") + "]", 1, 1) + "]}";
  {  // Soloing lane a silences b.
    auto player = build(two, library);
    player.set_lane_mix(0, 1, 0, false, true);
    const auto out = render(player, 1024);
    EXPECT_NEAR(out[2 * 1000], 0.5f * fade_in(1000), tolerance);
    EXPECT_NEAR(out[2 * 1000 + 1], 0.25f * fade_in(1000), tolerance);
  }
  {  // A soloed lane that is muted is silent, and keeps the others silent.
    // Mute wins over solo for the lane itself, yet its solo still counts when the other lanes are
    // silenced.
    auto player = build(two, library);
    player.set_lane_mix(0, 1, 0, true, true);
    const auto out = render(player, 1024);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }));
  }
  {  // Muting fades out over about 5 ms, one smoother step per frame.
    auto player = build(R"({"lanes": [)" + lane("a", R"(, "clips": [)" + clip("dc") + "]") + "]}", library);
    render(player, 48000);  // fully faded in
    player.set_lane_mix(0, 1, 0, true, false);
    // Goes back so that the block ends at 1.0 s, where the clip's one second of audio runs out;
    // starting at 1.0 would render silence with or without the mute. The player takes its clip
    // position from the time passed in, so no start call is needed.
    const auto out = render(player, 2048, 2, 1.0 - 2048.0 / rate);
    for (std::size_t k : {0u, 100u, 239u, 1000u})
      EXPECT_NEAR(out[2 * k], 0.5f * glide(1.0f, 0.0f, 0.005, k), tolerance) << k;
    EXPECT_LT(out[2 * 2000], 1e-3f);
  }
  {  // A mute silences what the lane's inserts make after it too: a delay's echoes stop with it.
    const std::string echoing =
        R"({"lanes": [)" +
        lane("a", R"(, "clips": [)" + clip("dc", 0, 0.05) + R"(], "inserts": [{"id": "d", "type": "delay",
                            "enabled": true}])") +
        "]}";
    float loudest[2] = {0, 0};  // after the mute's 5 ms, unmuted and muted
    for (const bool muted : {false, true}) {
      auto player = build(echoing, library);
      // 4800 frames are 0.1 s and the clip ends after 0.05 s, so from the next render on the delay
      // is the lane's one source of sound.
      render(player, 4800);  // the clip, and its first echo on its way
      if (muted) player.set_lane_mix(0, 1, 0, true, false);
      const auto out = render(player, 43200, 2, 0.1);
      // Skips the first 2400 frames, 50 ms or ten time constants of the fade, after which a muted
      // lane is down to about 1/22000 of its level.
      for (std::size_t i = 2 * 2400; i < out.size(); ++i) loudest[muted] = std::max(loudest[muted], std::fabs(out[i]));
    }
    EXPECT_GT(loudest[0], 0.01f) << "the echoes are heard while the lane is";
    EXPECT_LT(loudest[1], 1e-4f);
  }
  {  // A fade-in range multiplies the lane by its ramp at every frame's own time.
    auto player =
        build(R"({"lanes": [)" +
                  lane("a", R"(, "clips": [)" + clip("dc") + R"(], "inserts": [{"id": "f", "type": "fadeIn",
                            "enabled": true, "params": {"startSeconds": 0, "endSeconds": 0.01}}])") +
                  "]}",
              library);
    const auto out = render(player, 1000);
    // The range ends at 0.01 s, frame 480, so its factor at frame k is k / 480: 0.5 at frame 240,
    // on top of the lane's own fade. Frame 129 would be off if the ramp moved in steps of a
    // sub-block, and frame 700 is past the range and has the factor 1.
    for (std::size_t k : {0u, 1u, 129u, 240u, 479u})
      EXPECT_NEAR(out[2 * k], 0.5f * fade_in(k) * static_cast<float>(k) / 480.0f, tolerance) << k;
    EXPECT_NEAR(out[2 * 700], 0.5f * fade_in(700), tolerance);
  }
}

TEST(ProjectRender, SendsReachTheMasterThroughTheBusReturn) {
  Library library;
  auto player =
      build(R"({"lanes": [)" +
                lane("a", R"(, "clips": [)" + clip("dc") + R"(], "sends": {"fx": 0.5, "quiet": -1})") +
                R"(], "buses": [{"id": "fx", "returnLevel": 0.25}, {"id": "quiet", "returnLevel": 1}]})",
            library);
  auto out = render(player, 1024);
  for (std::size_t k : {0u, 500u, 1023u}) {
    // The direct path has weight 1 and the bus adds 0.5 * 0.25 = 0.125, so the steady left is 0.5
    // * 1.125 = 0.5625. The send and return smoothers start at their levels, so the lane's fade is
    // the one curve in the result.
    EXPECT_NEAR(out[2 * k], 0.5f * fade_in(k) * (1.0f + 0.5f * 0.25f), tolerance) << k;
    EXPECT_NEAR(out[2 * k + 1], 0.25f * fade_in(k) * (1.0f + 0.5f * 0.25f), tolerance) << k;
  }
  // A changed return glides over 10 ms; a send automation below 0 sends nothing.
  player.set_bus_return(0, -3);
  // A negative return is stored as 0, not as a phase-inverted level.
  EXPECT_EQ(player.buses[0].return_level, 0.0f);
  player.set_send(0, 5, 1);  // no such bus: nothing changes
  EXPECT_EQ(player.lanes[0].send_levels, (std::vector<float>{0.5f, 0.0f}));
  // Half a second, fifty time constants of the 10 ms glide, so the return has settled at 0. The
  // last sample is the right side, back to the dry 0.25.
  out = render(player, 24000, 2, 1024.0 / rate);
  EXPECT_NEAR(out.back(), 0.25f, tolerance);
}

TEST(ProjectRender, AutomationSetsControlValuesPerSubBlockAndTheLaterOneWins) {
  Library library;
  // Volume: the first automation says 1 throughout, the second holds 0 until 200 frames, then 1 —
  // the later one decides, and it takes effect at the first sub-block at or after frame 200.
  const std::string step = num(200.0 / rate);
  auto player = build(R"({"lanes": [)" +
                          lane("a", R"(, "clips": [)" + clip("dc") + R"(], "automation": [
          {"target": "volume", "min": 0, "max": 1, "points": [{"time": 0, "value": 1}]},
          {"target": "volume", "min": 0, "max": 1, "points": [{"time": 0, "value": 0, "curve": "step"},
                                                               {"time": )" +
                                        step + R"(, "value": 1}]}])") +
                          "]}",
                      library);
  const auto out = render(player, 1024);
  // The step point lies at frame 200 and control values are read when a sub-block begins; the next
  // one begins at 256. Frame 255 is exactly 0 because the gain smoother has stayed at its starting
  // 0.
  EXPECT_EQ(out[2 * 255], 0.0f);
  // The lane's fade begins here and not at frame 0, so the curve is counted from 256: frame 300 is
  // fade_in(44).
  EXPECT_NEAR(out[2 * 256], 0.5f * fade_in(0), tolerance);
  EXPECT_NEAR(out[2 * 300], 0.5f * fade_in(44), tolerance);

  // Pan and send automations, clamped to their ranges; insert parameters by catalog name.
  auto routed = build(R"({"lanes": [)" +
                          lane("a", R"(, "clips": [)" + clip("dc") + R"(], "sends": {"fx": 1}, "inserts": [
          {"id": "g", "type": "gain", "enabled": true, "params": {"gainDb": 0}}], "automation": [
          {"target": "pan", "min": -5, "max": 5, "points": [{"time": 0, "value": -9}]},
          {"target": "send", "busId": "fx", "min": -1, "max": 1, "points": [{"time": 0, "value": -0.5}]},
          {"target": "insertParam", "insertId": "g", "param": "gainDb", "min": -40, "max": 40,
           "points": [{"time": 0, "value": -40}]}])") +
                          R"(], "buses": [{"id": "fx", "returnLevel": 1}]})",
                      library);
  // Half a second lets the smoothers settle, so the next render can be compared with a steady
  // level.
  render(routed, 24000);
  // Two limits apply in turn. The automation's own range of -40 to 40 lets -40 through, and the
  // parameter's range then raises it to -36. In the same way pan -9 becomes -5 by its range and
  // then -1, and the send's -0.5 becomes 0.
  EXPECT_EQ(routed.lanes[0].strip.inserts[0].params()[0], -36.0f) << "clamped to the catalog row";
  EXPECT_EQ(routed.lanes[0].send_smoothers[0].target, 0.0f);
  EXPECT_EQ(routed.lanes[0].pan_smoother.target, -1.0f);
  const auto steady = render(routed, 16, 2, 0.5);
  const float gain = std::pow(10.0f, -36.0f / 20.0f);
  // 10^(-36/20) is about 0.0158, so the left side is 0.75 * 0.0158, about 0.0119. Had the bus with
  // its return of 1 received anything, the level would be higher.
  EXPECT_NEAR(steady[0], 0.75f * gain, 1e-4f) << "fully left: L + R, with no send";
  EXPECT_NEAR(steady[1], 0.0f, 1e-6f);
}

TEST(ProjectRender, MasterVolumeAndOutputChannels) {
  Library library;
  const std::string json = R"({"lanes": [)" + lane("a", R"(, "clips": [)" + clip("dc") + "]") + "]}";
  {  // The master volume glides to its target over 10 ms.
    auto player = build(json, library);
    // The volume smoother starts at 1 and not at 0, so the output is the product of two curves:
    // the lane fading in over 5 ms and the master going from 1 to 0.5 over 10 ms.
    const auto out = render(player, 4096, 2, 0, 0.5f);
    for (std::size_t k : {0u, 200u, 4095u})
      EXPECT_NEAR(out[2 * k], 0.5f * fade_in(k) * glide(1.0f, 0.5f, 0.010, k), tolerance) << k;
  }
  {  // One channel takes the average of left and right.
    auto player = build(json, library);
    const auto out = render(player, 600, 1);
    EXPECT_NEAR(out[599], 0.375f * fade_in(599), tolerance);
  }
  {  // Four channels: the third and fourth are left as they were; the block adds.
    auto player = build(json, library);
    // Filled with 7 so that three outcomes can be told apart: samples added to, samples
    // overwritten and samples left alone.
    std::vector<float> out(4 * 300, 7.0f);
    {
      test_support::AllocGuard guard;
      player.render(out, 4, 0, rate, 1, true);
    }
    EXPECT_NEAR(out[4 * 299], 7.0f + 0.5f * fade_in(299), tolerance);
    EXPECT_NEAR(out[4 * 299 + 1], 7.0f + 0.25f * fade_in(299), tolerance);
    EXPECT_EQ(out[4 * 299 + 2], 7.0f);
    EXPECT_EQ(out[4 * 299 + 3], 7.0f);
  }
  {  // At most 4096 frames per call; the rest of the buffer is untouched.
    auto player = build(json, library);
    // 10000 samples are 5000 stereo frames, more than one call renders. The first 8192 samples
    // change and the other 1808 keep their 7.
    std::vector<float> out(10000, 7.0f);
    {
      test_support::AllocGuard guard;
      player.render(out, 2, 0, rate, 1, true);
    }
    EXPECT_NE(out[8191], 7.0f);
    EXPECT_TRUE(std::all_of(out.begin() + 8192, out.end(), [](float x) { return x == 7.0f; }));
  }
  {  // Channels 0 counts as 1; an output shorter than a frame renders nothing.
    auto player = build(json, library);
    std::vector<float> out(3, 0.0f);
    player.render(out, 0, 0, rate, 1, true);
    // With one channel the three samples are three frames, so the last one is written too.
    EXPECT_NE(out[2], 0.0f);
    std::vector<float> tiny(1, 7.0f);
    player.render(tiny, 2, 0, rate, 1, true);
    EXPECT_EQ(tiny[0], 7.0f);
  }
}

TEST(ProjectRender, LiveAndMonitorBlocksGoToTheirLanes) {
  Library library;
  // Neither lane has clips or an instrument, so what is heard comes from the two input blocks.
  // They are interleaved stereo, like the output.
  auto player = build(R"({"lanes": [)" + lane("live", "", 1, -1) + "," + lane("mon", "", 0.5f) + "]}",
                      library, project::Routing{"live", "mon"});
  const std::vector<float> live(2 * 64, 0.25f);  // only 64 frames: the rest of the block gets none
  const std::vector<float> monitor(2 * 4096, 0.5f);
  std::vector<float> out(2 * 256, 0.0f);
  {
    test_support::AllocGuard guard;
    player.render(out, 2, 0, rate, 1, false, live, monitor);  // also while stopped
  }
  // The live lane is panned fully left (L + R on the left); the monitor lane plays at gain 0.5.
  EXPECT_NEAR(out[20], 0.5f * fade_in(10) + 0.25f * fade_in(10), tolerance);
  EXPECT_NEAR(out[21], 0.25f * fade_in(10), tolerance);
  EXPECT_NEAR(out[2 * 100], 0.25f * fade_in(100), tolerance) << "the live block held 64 frames";
  EXPECT_NEAR(out[2 * 100 + 1], 0.25f * fade_in(100), tolerance);
}

namespace {

bool all_finite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Takes both channels of an interleaved buffer together; `from` counts samples, not frames, and
// has to be below the size, as the sum is divided by what remains.
float rms_from(const std::vector<float>& v, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from; i < v.size(); ++i) sum += static_cast<double>(v[i]) * v[i];
  return static_cast<float>(std::sqrt(sum / static_cast<double>(v.size() - from)));
}

}  // namespace

// Document, mix and automation values past the float range (1e39 reads as an infinity) and
// equaliser gains of thousands of decibels: every output sample stays finite, and what should be
// heard still is. Levels that are not finite count as silence, pans clamp.
TEST(ProjectRender, ValuesThatAreNotFiniteNeverReachTheOutput) {
  Library library;
  const std::string dc = R"("clips": [)" + clip("dc") + "]";
  // Takes gain and pan as text because lane's float parameters cannot carry 1e39. The lane has the
  // dc clip, so silence in a case comes from the value under test.
  auto raw_lane = [&](const std::string& gain, const std::string& pan, const std::string& more) {
    return R"({"id": "a", "gain": )" + gain + R"(, "pan": )" + pan + R"(, "mute": false, "solo": false, )" + dc +
           more + "}";
  };
  const std::string bus = R"(, "buses": [{"id": "fx", "returnLevel": 1}])";
  // The busId is written for every target; those other than "send" ignore it.
  auto automation = [](const std::string& target, const std::string& range, const std::string& points) {
    return R"(, "automation": [{"target": ")" + target + R"(", "busId": "fx", )" + range + R"(, "points": )" +
           points + "}]";
  };
  // NaN between the first two points (−inf + f × inf), an infinity from the last one on.
  const std::string huge_points = R"([[0, -1e39], [0.01, 0], [0.02, 1e39]])";
  // `heard` tells the two outcomes apart. An infinite lane, clip or volume level leaves the lane
  // silent. An infinite send or return takes away just the bus path, so the dry signal remains,
  // and an infinite pan moves to the end of its range. Volume automation with the range 0 to 1 is
  // heard, as its last point's infinity is clamped to 1.
  struct Case {
    const char* what;
    std::string lanes, more = "";
    bool heard = true;
  } cases[] = {
      {"lane gain", raw_lane("1e39", "0", ""), "", false},
      {"lane gain below", raw_lane("-1e39", "0", ""), "", false},
      {"lane pan", raw_lane("1", "1e39", "")},
      {"send", raw_lane("1", "0", R"(, "sends": {"fx": 1e39})"), bus},
      {"bus return", raw_lane("1", "0", R"(, "sends": {"fx": 1})"), R"(, "buses": [{"id": "fx", "returnLevel": 1e39}])"},
      {"clip gain", lane("a", R"(, "clips": [{"key": "dc", "start": 0, "offset": 0, "length": 10, "gain": 1e39}])"), "",
       false},
      {"equaliser gain", raw_lane("1", "0", R"(, "inserts": [{"id": "e", "type": "eq", "enabled": true,
           "eqBands": [{"type": "peaking", "frequency": 1000, "gain": 2000, "q": 1, "enabled": true},
                       {"type": "highshelf", "frequency": 5000, "gain": -2000, "q": 0, "enabled": true}]}])")},
      {"volume automation", raw_lane("1", "0", automation("volume", R"("min": -1e39, "max": 1e39)", huge_points)), "",
       false},
      {"volume automation clamped", raw_lane("1", "0", automation("volume", R"("min": 0, "max": 1)", huge_points))},
      {"pan automation", raw_lane("1", "0", automation("pan", R"("min": -1e39, "max": 1e39)", huge_points))},
      {"send automation", raw_lane("1", "0", automation("send", R"("min": -1e39, "max": 1e39)", huge_points)), bus},
      {"endless fade", raw_lane("1", "0", R"(, "inserts": [{"id": "f", "type": "fadeIn", "enabled": true,
           "params": {"startSeconds": -1e39, "endSeconds": 1e39}}])"), "", false},
  };
  for (const Case& c : cases) {
    auto player = build(R"({"lanes": [)" + c.lanes + "]" + c.more + "}", library);
    const auto out = render(player, 9600);
    ASSERT_TRUE(all_finite(out)) << c.what;
    // Measures the second half, from frame 4800 or 0.1 s on. The last automation point is at 0.02
    // s, so by then its infinite value holds, and the lane's fade is over.
    const float level = rms_from(out, out.size() / 2);
    if (c.heard)
      EXPECT_GT(level, 0.1f) << c.what;
    else
      EXPECT_EQ(level, 0.0f) << c.what;
    // A finite output is not enough: a smoother that took in an infinity or a NaN could not glide
    // back to an ordinary level later.
    for (const auto& smoother : player.lanes[0].send_smoothers) EXPECT_TRUE(std::isfinite(smoother.current)) << c.what;
  }

  // An infinite pan or level from the document or a mix change never sticks: a later pan moves.
  auto player = build(R"({"lanes": [)" + raw_lane("1", "1e39", R"(, "sends": {"fx": 1e39})") +
                          R"(], "buses": [{"id": "fx", "returnLevel": 1e39}]})",
                      library);
  render(player, 4800);
  player.set_lane_mix(0, 1, -1, false, false);
  player.set_send(0, 0, std::numeric_limits<float>::infinity());
  player.set_bus_return(0, std::numeric_limits<float>::infinity());
  // Half a second from 0.1 s on, inside the clip's one second, so the pan has reached the left end
  // from the right one. The last two samples are the final frame's left and right.
  const auto left = render(player, 24000, 2, 0.1);
  EXPECT_NEAR(left[left.size() - 2], 0.75f, tolerance) << "fully left now: L + R on the left";
  EXPECT_NEAR(left.back(), 0.0f, tolerance);
  // The infinite levels are stored as 0 when they are set, so nothing that later reads them meets
  // an infinity.
  EXPECT_EQ(player.lanes[0].send_levels[0], 0.0f);
  EXPECT_EQ(player.buses[0].return_level, 0.0f);
}

// A clip whose decoded samples hold a NaN, +inf and −inf: they enter the lane as 0, so every kind
// of insert on the lane, and the master limiter, play on at the level they give the clean clip. A
// live or monitor block's samples that are not finite count as 0 as well.
TEST(ProjectRender, SamplesThatAreNotFiniteEnterTheirStripAs0) {
  Library library;
  // A sine that moves 0.03 radians per frame, with the right side one radian ahead, so the two
  // sides differ and stereo inserts have something to work on.
  auto tone = [](std::size_t i) { return 0.4f * std::sin(0.03f * static_cast<float>(i / 2) + (i % 2 ? 1.0f : 0.0f)); };
  library.add("tone", std::vector<float>(2 * rate), false, tone);
  // The same tone with three bad samples: a NaN on the left of frame 1000, +inf on the right of
  // frame 2000 and -inf on the left of frame 3000. They hit both sides and come one at a time.
  library.add("bad", std::vector<float>(2 * rate), false, [&](std::size_t i) {
    if (i == 2000) return std::numeric_limits<float>::quiet_NaN();
    if (i == 4001) return std::numeric_limits<float>::infinity();
    if (i == 6000) return -std::numeric_limits<float>::infinity();
    return tone(i);
  });
  const char* const kinds[] = {"gain", "eq", "compressor", "limiter", "gate", "reverb", "delay", "chorus",
                               "flanger", "phaser", "tremolo", "saturation", "stereoWidth"};
  for (const char* kind : kinds) {
    // Builds a new player for each key, so an insert's state from the clean run cannot reach the
    // other. The equaliser band is written for every kind, which lets one text serve the whole
    // list.
    auto mix = [&](const char* key) {
      auto player = build(R"({"lanes": [)" +
                              lane("a", R"(, "clips": [)" + clip(key, 0, 1) + R"(], "inserts": [{"id": "i", "type": ")" +
                                            kind + R"(", "enabled": true,
                  "eqBands": [{"type": "peaking", "frequency": 900, "gain": 4, "q": 1, "enabled": true}]}])") +
                              R"(], "masterInserts": [{"id": "m", "type": "limiter", "enabled": true}]})",
                          library);
      return render(player, rate);
    };
    const auto clean = mix("tone"), hit = mix("bad");
    ASSERT_TRUE(all_finite(hit)) << kind;
    // The last quarter starts 0.75 s in, long after the bad samples near the start. A delay line,
    // filter or gain follower still holding a bad value would show there as a change of level.
    const std::size_t tail = hit.size() * 3 / 4;
    EXPECT_NEAR(20 * std::log10(rms_from(hit, tail) / rms_from(clean, tail)), 0.0, 0.1) << kind;
  }

  auto player = build(R"({"lanes": [)" + lane("live") + "," + lane("mon") + "]}", library,
                      project::Routing{"live", "mon"});
  auto again = build(R"({"lanes": [)" + lane("live") + "," + lane("mon") + "]}", library,
                     project::Routing{"live", "mon"});
  std::vector<float> live(2 * 256, 0.25f), monitor(2 * 256, -0.125f);
  std::vector<float> live_zeroed = live, monitor_zeroed = monitor;
  // A NaN on the left of frame 10 and, below, -inf on the right of frame 20. The second player
  // gets the same blocks with plain zeros there, and the outputs must be equal to the bit.
  live[20] = std::numeric_limits<float>::quiet_NaN(), live_zeroed[20] = 0.0f;
  monitor[41] = -std::numeric_limits<float>::infinity(), monitor_zeroed[41] = 0.0f;
  std::vector<float> out(2 * 256, 0.0f), expected(2 * 256, 0.0f);
  {
    test_support::AllocGuard guard;
    player.render(out, 2, 0, rate, 1, true, live, monitor);
  }
  again.render(expected, 2, 0, rate, 1, true, live_zeroed, monitor_zeroed);
  EXPECT_EQ(out, expected);
}

TEST(ProjectRender, InstrumentsSoundEachNoteAtItsOwnFrame) {
  Library library;
  auto player = build(R"({"lanes": [)" + lane("s", R"(, "instrument": {"kind": "synth", "preset": "keys"},
      "notes": [{"on": )" + num(1000.3 / rate) + R"(, "off": 1, "pitch": 60, "velocity": 100},
                {"on": )" + num(4096.0 / rate) + R"(, "off": 1, "pitch": 62, "velocity": 100},
                {"on": 0.2, "off": 1, "pitch": 64, "velocity": 100}])") +
                          "]}",
                      library);
  player.start(0);
  const auto block = render(player, 4096);
  // 1000.3 rounds to frame 1000, inside the first block of 4096.
  EXPECT_EQ(first_sound(block), 1000u) << "the note's own frame, not the block's first";
  EXPECT_TRUE(voices_of(lane_synth(player, 0), 62).empty()) << "a note on the block's end is the next block's";
  // One event has been used, the note-on at frame 1000. The offs are at 1 s, and the note at frame
  // 4096 belongs to the next block, whose range includes its start and not its end.
  EXPECT_EQ(player.lanes[0].cursor, 1u);
  render(player, 64, 2, 4096.0 / rate);
  EXPECT_EQ(voices_of(lane_synth(player, 0), 62).size(), 1u);
  // Runs from frame 4160 to 12352 and so passes 0.2 s, frame 9600, where note 64 would begin if
  // the project were playing. The notes already started keep sounding.
  const auto stopped = render(player, 8192, 2, 4160.0 / rate, 1, false);
  EXPECT_TRUE(voices_of(lane_synth(player, 0), 64).empty()) << "no events while stopped";
  EXPECT_NE(stopped[2 * 8000], 0.0f) << "the instrument still renders";
}

// A note that begins and ends inside one block releases on its note-off's frame (set against the
// same note held on), and the block sounds as the same project rendered frame by frame; a note-off
// on its note's own frame comes a frame later, so that the note is heard.
TEST(ProjectRender, ANoteOnAndItsOffInOneBlockKeepTheirFrames) {
  Library library;
  // Times round to the nearest frame: 1800.7 is 1801. In the second case 2500.3 and 2500.4 both
  // round to 2500, and in the third 300.6 and 301.2 both round to 301, so their offs move to 2501
  // and 302.
  struct Case {
    double on, off;          // in frames
    std::size_t from, until; // the frames where the note starts and where it is released
  } const cases[] = {{1000.2, 1800.7, 1000, 1801}, {2500.3, 2500.4, 2500, 2501}, {300.6, 301.2, 301, 302}};
  const auto player_of = [&](double on, double off) {
    return build(R"({"lanes": [)" + lane("s", R"(, "instrument": {"kind": "synth", "preset": "keys"}, "notes": [[)" +
                                                  num(on / rate) + "," + num(off / rate) + ", 60, 100]]") +
                     "]}",
                 library);
  };
  const auto first_difference = [](const std::vector<float>& a, const std::vector<float>& b) {
    std::size_t k = 0;
    while (2 * k < a.size() && a[2 * k] == b[2 * k] && a[2 * k + 1] == b[2 * k + 1]) ++k;
    return k;
  };
  for (const Case& c : cases) {
    auto player = player_of(c.on, c.off);
    player.start(0);
    const auto block = render(player, 4096);
    // The same note with its off at frame 16384, past the rendered 4096. Until the release the two
    // renders are equal, so the first frame that differs is the one where the release begins.
    auto held_player = player_of(c.on, 4096 * 4);
    held_player.start(0);
    const auto held = render(held_player, 4096);
    EXPECT_EQ(first_sound(block), c.from) << c.on;
    EXPECT_EQ(first_difference(block, held), c.until) << "released on the note-off's frame: " << c.off;
    auto framewise_player = player_of(c.on, c.off);
    framewise_player.start(0);
    // Calls of one frame each, which leave no room for an offset inside a block. They are the
    // reference for where the events in the single large block should land.
    const auto framewise = render(framewise_player, 4096, 2, 0, 1, true, 1);
    float worst = 0;
    for (std::size_t i = 0; i < block.size(); ++i) worst = std::max(worst, std::abs(block[i] - framewise[i]));
    EXPECT_LT(worst, 1e-6f) << c.on;
  }
}

// A plug-in gets each block's notes in one call, in time order, each with its frame as offset; a
// note-on and its note-off in one block keep their frames, and a note lasts a frame at least.
TEST(ProjectRender, PluginInstrumentsGetTheBlocksNotesWithTheirOffsets) {
  Library library;
  const auto at = [](double frame) { return num(frame / rate); };
  // Four notes for four situations: one that starts and ends in the block, one that starts on the
  // frame where the first ends, one whose off rounds onto its on at 500, and one on the block's
  // last frame.
  const std::string notes = R"(, "notes": [[)" + at(100.2) + "," + at(300) + "," + "64, 90], [" + at(300) +
                            ", 1, 65, 80], [" + at(500) + "," + at(500.2) + ", 66, 70], [" + at(4095) + "," +
                            at(4095.2) + ", 67, 60]]";
  auto player = build(R"({"lanes": [)" + lane("p", notes) + "]}", library);
  FakePlugin& plugin = install_plugin(player, 0);
  player.start(0);
  render(player, 4096);
  using Notes = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
  // At frame 300 the off of 64 comes before the on of 65. The off of 67 is not in the list: 4095.2
  // rounds to its own note-on's frame and moves to 4096, which is the next block's first frame.
  EXPECT_EQ(plugin.notes, (Notes{{64, 90}, {64, 0}, {65, 80}, {66, 70}, {66, 0}, {67, 60}}));
  EXPECT_EQ(plugin.offsets, (std::vector<std::uint32_t>{100, 300, 300, 500, 501, 4095}))
      << "an off on its note's frame moves a frame on";
  EXPECT_EQ(plugin.blocks, std::vector<std::size_t>{4096});
  // The next block starts at frame 4096, so the postponed off arrives there with offset 0.
  render(player, 128, 2, 4096.0 / rate);
  EXPECT_EQ(plugin.notes.back(), (std::pair<std::uint8_t, std::uint8_t>{67, 0})) << "on the block's end: the next";
  EXPECT_EQ(plugin.offsets.back(), 0u);
  EXPECT_EQ(plugin.blocks, (std::vector<std::size_t>{4096, 128}));
}

// Rendered in the live callback's blocks or in the offline mix's chunks, each note of a project
// starts on the same frame: the built-in synth's on the note's own, the General MIDI player's
// within the first of its synthesizer's 64-frame blocks that begins there or later (the player's
// first rendered frame begins one).
TEST(ProjectRender, NotesStartOnTheSameFrameWhateverTheBlockSize) {
  Library library;
  const auto font = timgm();
  ASSERT_TRUE(font);
  struct Note {
    const char* kind;
    double on;
  } const notes[] = {{"synth", 0.0123}, {"synth", 0.0853}, {"synth", 0.10003}, {"synth", 0.3071},
                     {"gm", 0.0411},    {"gm", 0.1707},    {"gm", 0.2519}};
  std::string lanes;
  for (const Note& note : notes) {
    const std::string instrument = std::string(note.kind) == "synth"
                                       ? R"({"kind": "synth", "preset": "keys"})"
                                       : R"({"kind": "gm", "program": 0, "bank": 0})";
    const std::string more =
        R"(, "instrument": )" + instrument + R"(, "notes": [[)" + num(note.on) + "," + num(note.on + 0.02) + ", 60, 100]]";
    // The lane's id is its index in notes, so a lane can be matched with its note by position.
    lanes += (lanes.empty() ? "" : ",") + lane(std::to_string(&note - notes), more);
  }
  const auto given = spec_of(R"({"lanes": [)" + lanes + "]}");
  for (const std::uint32_t at_rate : {48000u, 44100u}) {
    for (std::size_t k = 0; k < std::size(notes); ++k) {
      std::optional<std::size_t> starts[2];
      for (const std::size_t block : {128u, 4096u}) {
        auto player = ProjectPlayer::build(given, library.media, font, at_rate, {});
        // Leaves lane k as the one that is heard. Lanes start at gain 0, so those muted before the
        // first frame add exactly nothing and first_sound belongs to note k.
        for (std::size_t other = 0; other < player.lanes.size(); ++other)
          player.set_lane_mix(other, 1, 0, other != k, false);  // a lane muted from the start stays silent
        player.start(0);
        // at_rate * 2 / 5 is 0.4 s, enough for the last note at 0.3071 s. The result for blocks of
        // 128 goes to index 0 and that for 4096 to index 1.
        starts[block == 4096] = first_sound(render(player, at_rate * 2 / 5, 2, 0, 1, true, block, at_rate));
      }
      const auto frame = static_cast<std::size_t>(std::lround(notes[k].on * at_rate));
      ASSERT_TRUE(starts[0]) << notes[k].kind << " at " << notes[k].on;
      EXPECT_EQ(starts[0], starts[1]) << notes[k].kind << " at " << notes[k].on << ", " << at_rate << " Hz";
      if (std::string(notes[k].kind) == "synth") {
        EXPECT_EQ(*starts[0], frame) << notes[k].on << ", " << at_rate << " Hz";
      } else {
        // Rounds the frame up to a multiple of 64. For 0.0411 s at 48000 the note is at frame
        // 1973, and (1973 + 63) / 64 is 31 in whole numbers, so its block begins at 1984. The
        // sound may start anywhere in that block.
        const std::size_t block_start = (frame + 63) / 64 * 64;
        EXPECT_GE(*starts[0], block_start) << notes[k].on << ", " << at_rate << " Hz";
        EXPECT_LT(*starts[0], block_start + 64) << notes[k].on << ", " << at_rate << " Hz";
      }
    }
  }
}

TEST(ProjectRender, PluginInstrumentsRenderPlanarIntoTheLane) {
  Library library;
  auto player = build(R"({"lanes": [)" + lane("p", R"(, "notes": [[0, 0.5, 64, 90]])") + "]}", library);
  FakePlugin& plugin = install_plugin(player, 0);
  // One block of 300 frames. The note's off at 0.5 s is far behind it, so the fake receives the
  // note-on alone.
  const auto out = render(player, 300);
  EXPECT_EQ(plugin.notes, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{64, 90}}));
  // Balance law at the centre: left 1, right -0.5, faded in.
  EXPECT_NEAR(out[2 * 299], fade_in(299), tolerance);
  EXPECT_NEAR(out[2 * 299 + 1], -0.5f * fade_in(299), tolerance);
}

// A plug-in that throws on the rendering thread is contained: its lane goes silent, it is called
// no more, the render goes on and the control side learns its name.
TEST(ProjectRender, APluginThatThrowsGoesSilentAndIsReported) {
  struct Broken {};
  struct Throwing final : plugins::NativePlugin {
    int calls = 0;
    plugins::PluginInfo description{"clap:bad", "Bad Synth", "Tests", "instrument", "clap"};
    const plugins::PluginInfo& info() const override { return description; }
    void process(std::span<float> left, std::span<float>) override {
      ++calls;
      left[0] = 5.0f;  // left behind when it throws: must not be heard
      throw Broken{};  // allocates nothing, so the render's allocation guard sees only the engine
    }
    void note(std::uint8_t, std::uint8_t, std::uint32_t) override { ++calls; }
    void all_notes_off() override { ++calls; }
    std::shared_ptr<plugins::PluginControl> control() override { return nullptr; }
  };
  Library library;
  auto player = build(R"({"lanes": [)" + lane("p", R"(, "notes": [[0, 0.5, 64, 90]])") + "]}", library);
  auto plugin = std::make_unique<Throwing>();
  Throwing& bad = *plugin;
  player.lanes[0].instrument.emplace(
      project::Instrument::Native{std::move(plugin), std::vector<float>(2 * ProjectPlayer::block_frames)});
  // A failure is kept outside the player, so one left by an earlier test would be read below in
  // place of this one.
  static_cast<void>(plugins::take_audio_failure());  // none left over from elsewhere
  const auto out = render(player, 300);
  for (const float x : out) ASSERT_EQ(x, 0.0f);
  // The count after the render that failed, whatever it is. A second render and the stop must not
  // add to it, which includes the call that would end the notes.
  const int calls = bad.calls;
  render(player, 300);
  player.stop();
  EXPECT_EQ(bad.calls, calls) << "a failed plug-in is left alone";
  // What is reported is the name from the plug-in's info, not its id. Taking it also clears it, as
  // the second take shows.
  EXPECT_EQ(plugins::take_audio_failure(), std::optional<std::string>("Bad Synth"));
  EXPECT_EQ(plugins::take_audio_failure(), std::nullopt);
}

TEST(ProjectRender, RendersAreRepeatable) {
  Library library;
  const std::string json =
      R"({"lanes": [)" +
      lane(
          "s",
          R"(, "instrument": {"kind": "synth", "preset": "pad"}, "notes": [[0, 0.5, 60, 100], [0.1, 0.7, 67, 80]],
                                "clips": [)" +
              clip("ramp", 0.05, 0.02) + R"(], "sends": {"fx": 0.3},
                                "inserts": [{"id": "d", "type": "delay", "enabled": true}])") +
      R"(], "buses": [{"id": "fx", "returnLevel": 0.8, "inserts": [{"id": "c", "type": "chorus", "enabled": true}]}],
                           "masterInserts": [{"id": "l", "type": "limiter", "enabled": true}]})";
  // The project brings together what could differ between runs: voices, a delay's memory, a
  // chorus's modulation, sends and a limiter. Two players built from the same text must give equal
  // samples, so none of it may depend on state outside the player.
  auto first = build(json, library);
  auto second = build(json, library);
  first.start(0);
  second.start(0);
  const auto a = render(first, 48000);
  const auto b = render(second, 48000);
  EXPECT_EQ(a, b);
  // Rules out that the two renders are equal because both are silent.
  EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](float x) { return x != 0.0f; }));
}

// ---- transport and live changes ----

TEST(ProjectTransport, StartReSoundsTheNotesHeldThere) {
  Library library;
  auto player = build(R"({"lanes": [)" + lane("s", R"(, "instrument": {"kind": "synth", "preset": "keys"},
      "notes": [[1.0, 3.0, 60, 80], [1.0, 2.0, 62, 50], [2.0, 4.0, 64, 70], [0.0, 0.5, 65, 90]])") +
                          "," + lane("empty", R"(, "notes": [[0, 1, 60, 100]])") + "]}",
                      library);
  const synth::Synth& s = lane_synth(player, 0);
  // Set by hand as a marker. start moves the cursors of lanes with an instrument, so finding 1
  // here afterwards shows that it passed this lane by.
  player.lanes[1].cursor = 1;
  player.start(2.0);
  // Note 60 began a second earlier but sounds from its attack with its own velocity, as the synth
  // has no way to join a note in the middle.
  EXPECT_EQ(
      voices_of(s, 60),
      (std::vector<std::pair<synth::VoiceStage, float>>{{synth::VoiceStage::Attack, velocity_gain(80)}}));
  EXPECT_EQ(voices_of(s, 62).size(), 1u) << "its note-off at 2.0 is not before 2.0";
  EXPECT_TRUE(voices_of(s, 64).empty()) << "a note starting at 2.0 fires with the first block";
  EXPECT_TRUE(voices_of(s, 65).empty());
  // In order the events are 65 on, 65 off, 62 on, 60 on, and then those at 2.0. Four lie before
  // 2.0, so index 4 is the off of note 62, which the next block delivers.
  EXPECT_EQ(player.lanes[0].cursor, 4u);
  EXPECT_EQ(player.lanes[1].cursor, 1u) << "lanes without an instrument are not touched";

  render(player, 64, 2, 2.0);
  EXPECT_FALSE(sounding(s, 62)) << "the first block delivers its note-off";
  EXPECT_EQ(voices_of(s, 64).size(), 1u);

  // Stop silences at once; starting earlier again restores the cursor.
  player.stop();
  EXPECT_EQ(s.active_voices(), 0u);
  player.start(0.25);
  // At 0.25 s note 65, from 0 to 0.5 s, is the one held. Its on lies behind the cursor, which now
  // waits at index 1 for its off.
  EXPECT_EQ(voices_of(s, 65).size(), 1u);
  EXPECT_EQ(player.lanes[0].cursor, 1u);
}

TEST(ProjectTransport, ReplaceNotesKeepsCommonNotesAndEndsRemovedOnes) {
  Library library;
  auto player = build(R"({"lanes": [)" + lane("s", R"(, "instrument": {"kind": "synth", "preset": "keys"},
      "notes": [[0, 5, 60, 100], [0, 5, 62, 100]])") +
                          "," + lane("x") + "]}",
                      library);
  const synth::Synth& s = lane_synth(player, 0);
  player.start(0);
  render(player, 4800);  // 0.1 s: both notes sound
  ASSERT_TRUE(sounding(s, 60) && sounding(s, 62));
  const std::vector<project::NoteSpec> kept = {{0, 5, 60, 100}, {0, 5, 67, 100}, {2, 3, 69, 100}};
  // Built and sorted before the guard, since making the list allocates. The swap inside the guard
  // may only move lists.
  project::NoteList next(project::note_events(kept));
  const std::vector<NoteEvent> previous = player.lanes[0].notes.events();
  project::NoteSwap swap;
  {
    test_support::AllocGuard guard;
    swap = player.replace_notes(0, std::move(next), 0.1);
  }
  EXPECT_TRUE(swap.replaced);
  // The old list comes back to the caller, so its memory is released here and not during the swap,
  // where the audio thread would have to do it.
  EXPECT_EQ(swap.retired.events(), previous);
  EXPECT_EQ(player.lanes[0].notes.events(), project::note_events(kept));
  EXPECT_TRUE(sounding(s, 60)) << "held in both: sounds on";
  EXPECT_FALSE(sounding(s, 62)) << "removed: ended now";
  EXPECT_TRUE(voices_of(s, 67).empty()) << "held only in the new list: waits for its next note-on";
  // The new events are 60 on, 67 on, 69 on and then the offs. Two lie before 0.1 s, so the cursor
  // is 2. Note 67's on is already behind it, which is why the note stays silent.
  EXPECT_EQ(player.lanes[0].cursor, 2u);

  // A lane without an instrument still moves its cursor.
  auto other = player.replace_notes(1, project::NoteList(project::note_events(kept)), 2.5);
  EXPECT_TRUE(other.replaced);
  // At 2.5 s the on of 69 at 2 s has passed as well, so three events lie behind the cursor.
  EXPECT_EQ(player.lanes[1].cursor, 3u);

  // A list for a lane that does not exist changes nothing and comes back to be freed elsewhere.
  const auto before = player.lanes[0].notes.events();
  auto refused = player.replace_notes(7, project::NoteList(project::note_events(kept)), 0.1);
  EXPECT_FALSE(refused.replaced);
  EXPECT_EQ(refused.retired.events(), project::note_events(kept));
  EXPECT_EQ(player.lanes[0].notes.events(), before);
}

TEST(ProjectTransport, LiveNotesGoToThePluginOfTheLiveLaneOnly) {
  Library library;
  auto player =
      build(R"({"lanes": [)" + lane("synth", R"(, "instrument": {"kind": "synth", "preset": "keys"})") + "," +
                lane("plug") + "," + lane("none") + "]}",
            library, project::Routing{"synth", std::nullopt});
  FakePlugin& plugin = install_plugin(player, 1);
  // The return value says whether a plug-in took the note. A lane with the built-in synth, and
  // below a lane without an instrument, both answer false.
  EXPECT_FALSE(player.live_note(60, 100)) << "the built-in synth plays live notes itself";
  player.set_live_lane(1);
  EXPECT_TRUE(player.live_note(60, 100));
  EXPECT_TRUE(player.live_note(60, 0));
  player.live_notes_off();
  EXPECT_EQ(plugin.notes, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{60, 100}, {60, 0}}));
  EXPECT_EQ(plugin.all_off, 1);
  player.set_live_lane(2);
  EXPECT_FALSE(player.live_note(61, 100));
  // There are three lanes, so the last valid index is 2.
  player.set_live_lane(3);
  EXPECT_FALSE(player.live_lane) << "an index equal to the lane count sets none";
  player.set_monitor_lane(1);
  EXPECT_EQ(player.monitor_lane, 1u);
  player.set_monitor_lane(std::nullopt);
  EXPECT_FALSE(player.monitor_lane);
  player.start(0);
  player.stop();
  // One from live_notes_off, one from start and one from stop. Moving the live lane away from the
  // plug-in adds none.
  EXPECT_EQ(plugin.all_off, 3) << "start and stop end the plug-in's notes too";
}

TEST(ProjectTransport, SetInsertAppliesSettingsToTheNamedChainOnly) {
  Library library;
  const std::string gain = R"([{"id": "g", "type": "gain", "enabled": true}])";
  auto player = build(R"({"lanes": [)" + lane("a", R"(, "inserts": )" + gain) + R"(],
      "buses": [{"id": "b", "returnLevel": 1, "inserts": )" +
                          gain + R"(}], "masterInserts": )" + gain + "}",
                      library);
  // Differs from the built inserts in both fields checked below: it is disabled, and its gain is
  // -12 dB.
  effects::InsertSpec record{"g", "gain", false, {{"gainDb", -12.0f}}, {}, {}, {}};
  const auto settings = project::insert_settings(record);
  using Target = synth::Command::InsertTarget;
  // The chain's index counts for lanes and buses and is ignored for the master, which is why 9
  // works there. A lane, bus or insert index past the end has no insert to change; for those cases
  // the call just has to return. The pointers stay valid as long as the insert lists are not
  // resized, which the sizes at the end confirm.
  struct Case {
    Target target;
    std::size_t insert;
    effects::Insert* changed;
  } cases[] = {
      {{Target::Chain::lane, 0}, 0, &player.lanes[0].strip.inserts[0]},
      {{Target::Chain::bus, 0}, 0, &player.buses[0].strip.inserts[0]},
      {{Target::Chain::master, 9}, 0, &player.master.inserts[0]},
      {{Target::Chain::lane, 1}, 0, nullptr},
      {{Target::Chain::bus, 3}, 0, nullptr},
      {{Target::Chain::master, 0}, 1, nullptr},
  };
  for (const Case& c : cases) {
    {
      test_support::AllocGuard guard;
      player.set_insert(c.target, c.insert, settings);
    }
    if (c.changed) {
      EXPECT_FALSE(c.changed->enabled());
      EXPECT_EQ(c.changed->params()[0], -12.0f);
    }
  }
  EXPECT_TRUE(player.lanes[0].strip.inserts.size() == 1 && player.buses[0].strip.inserts.size() == 1);
}

TEST(ProjectTransport, PluginControlsListInsertsThenInstruments) {
  Library library;
  auto player = build(R"({"lanes": [)" + lane("a") + "," + lane("b") + "]}", library);
  EXPECT_TRUE(player.plugin_controls().empty()) << "no plug-ins, no controls";
  struct Control final : plugins::PluginControl {
    std::vector<plugins::ParamInfo> params() override { return {}; }
    std::optional<Size> embed_view(void*) override { return std::nullopt; }
    void release_view() override {}
    void set_param(std::uint32_t, float) override {}
    std::optional<std::vector<std::uint8_t>> state() override { return std::nullopt; }
    std::expected<void, std::string> set_state(std::span<const std::uint8_t>) override { return {}; }
  };
  struct WithControl final : plugins::NativePlugin {
    std::shared_ptr<plugins::PluginControl> shared = std::make_shared<Control>();
    plugins::PluginInfo description;
    const plugins::PluginInfo& info() const override { return description; }
    void process(std::span<float>, std::span<float>) override {}
    void note(std::uint8_t, std::uint8_t, std::uint32_t) override {}
    void all_notes_off() override {}
    std::shared_ptr<plugins::PluginControl> control() override { return shared; }
  };
  auto plugin = std::make_unique<WithControl>();
  // Kept before the plug-in moves into the lane, so the pointer that the player lists can be
  // compared with the plug-in's own.
  const auto control = plugin->shared;
  player.lanes[1].instrument.emplace(
      project::Instrument::Native{std::move(plugin), std::vector<float>(8192)});
  const auto controls = player.plugin_controls();
  ASSERT_EQ(controls.size(), 1u);
  // The key is made from the lane's id and not from its index. The first lane has no instrument
  // and adds no entry.
  EXPECT_EQ(controls[0].first, "instrument:b");
  EXPECT_EQ(controls[0].second, control);
}

TEST(ProjectChanges, NotesOnlyChangesNamesTheLanesWhoseNotesAloneDiffer) {
  const std::string base = R"({"lanes": [)" + lane("a", R"(, "notes": [[0, 1, 60, 100]])") + "," +
                           lane("b", R"(, "notes": [[0, 1, 60, 100]], "sends": {"x": 1})") +
                           R"(], "buses": [{"id": "x", "returnLevel": 1}]})";
  const auto stored = spec_of(base);
  // The three kinds of result mean different things. An empty list says that nothing differs, a
  // list names the lanes whose notes can be swapped, and no value says that something other than
  // notes has changed, even if it is a single level.
  struct Case {
    const char* what;
    std::function<void(project::ProjectSpec&)> change;
    std::optional<std::vector<std::size_t>> expected;
  } cases[] = {
      {"identical", [](auto&) {}, std::vector<std::size_t>{}},
      {"a velocity", [](auto& p) { p.lanes[1].notes[0].velocity = 90; }, std::vector<std::size_t>{1}},
      {"notes added",
       [](auto& p) {
         p.lanes[0].notes.push_back({2, 3, 61, 1});
         p.lanes[1].notes.clear();
       },
       std::vector<std::size_t>{0, 1}},
      {"a lane gain", [](auto& p) { p.lanes[0].gain = 0.5f; }, std::nullopt},
      {"a send", [](auto& p) { p.lanes[1].sends["x"] = 0.5f; }, std::nullopt},
      {"a bus return", [](auto& p) { p.buses[0].return_level = 2; }, std::nullopt},
      {"a lane more", [](auto& p) { p.lanes.push_back(p.lanes[0]); }, std::nullopt},
      {"an instrument",
       [](auto& p) {
         p.lanes[0].instrument = project::InstrumentSpec{project::InstrumentSpec::Synth{"keys"}};
       },
       std::nullopt},
      {"a master insert",
       [](auto& p) {
         p.master_inserts.push_back(effects::InsertSpec{"m", "gain", true, {}, {}, {}, {}});
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so the changes do not add up and each result belongs to one
    // edit.
    auto next = stored;
    c.change(next);
    EXPECT_EQ(project::notes_only_changes(stored, next), c.expected) << c.what;
  }
}

TEST(ProjectChanges, InsertStructureMatchesWhenLiveSettingsSuffice) {
  const effects::InsertSpec reverb{"r", "reverb", true, {{"mix", 0.3f}, {"damping", 0.4f}}, {}, {}, {}};
  const effects::InsertSpec fade{"f", "fadeIn", true, {{"endSeconds", 2.0f}}, {}, {}, {}};
  // A match means that the running insert can take the new record through its settings. The
  // reverb's mix and enabled flag can change that way, and so can a gain's level; the reverb's
  // damping, an id, a type, a plug-in id or the bounds of a range cannot. Parameters are compared
  // after clamping, so damping 3.0 and 1.0 count as the same.
  struct Case {
    const char* what;
    effects::InsertSpec a, b;
    bool matches;
  } cases[] = {
      {"reverb mix", reverb,
       [&] {
         auto r = reverb;
         r.params["mix"] = 0.9f;
         r.enabled = false;
         return r;
       }(),
       true},
      {"reverb damping", reverb,
       [&] {
         auto r = reverb;
         r.params["damping"] = 0.5f;
         return r;
       }(),
       false},
      {"reverb damping beyond its range both ways",
       [&] {
         auto r = reverb;
         r.params["damping"] = 3.0f;
         return r;
       }(),
       [&] {
         auto r = reverb;
         r.params["damping"] = 1.0f;
         return r;
       }(),
       true},
      {"other id", reverb,
       [&] {
         auto r = reverb;
         r.id = "s";
         return r;
       }(),
       false},
      {"other type", reverb,
       [&] {
         auto r = reverb;
         r.type = "delay";
         return r;
       }(),
       false},
      {"plug-in id", reverb,
       [&] {
         auto r = reverb;
         r.plugin_id = "clap:x";
         return r;
       }(),
       false},
      {"range unchanged", fade, fade, true},
      {"range moved", fade,
       [&] {
         auto r = fade;
         r.params["endSeconds"] = 3.0f;
         return r;
       }(),
       false},
      {"gain level",
       {"g", "gain", true, {}, {}, {}, {}},
       {"g", "gain", false, {{"gainDb", 3.0f}}, {}, {}, {}},
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(project::insert_structure_matches(c.a, c.b), c.matches) << c.what;
}

TEST(ProjectChanges, InsertSettingsNormaliseTheRecord) {
  // One ratio above its range, two bands whose types differ just in case, and no other parameters,
  // so that clamping, defaults and filter names show in one record.
  const effects::InsertSpec record{"c",
                                   "compressor",
                                   false,
                                   {{"ratio", 50.0f}},
                                   {{"peaking", 1000, 3, 1, true}, {"Peaking", 100, 3, 1, true}},
                                   {},
                                   {}};
  const auto settings = project::insert_settings(record);
  // The ratio of 50 is lowered to its maximum of 20 at index 1; the other five values are the
  // compressor's defaults, filled in for what the record leaves out.
  EXPECT_EQ(settings.params, (std::array<float, 6>{-18, 20, 10, 120, 6, 0}));
  EXPECT_FALSE(settings.enabled);
  // A band whose type is not known keeps its place and counts, with the filter kind none.
  // "Peaking" with a capital is such a band, so the bands after it would keep their indices.
  EXPECT_EQ(settings.band_count, 2);
  EXPECT_EQ(settings.bands[0].filter, native_engine::dsp::FilterKind::peaking);
  EXPECT_EQ(settings.bands[1].filter, native_engine::dsp::FilterKind::none);
}
