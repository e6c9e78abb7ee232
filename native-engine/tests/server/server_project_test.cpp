// The stored project and its player: setProject's choice between a rebuild and note lists, the
// single-flight rebuild, the player that waits for room in the update ring, and setMix.
#include "audio/audio_render_steps.hpp"
#include "project/document/project_diff.hpp"
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "support/engine_taps.hpp"
#include "support/read_record.hpp"
#include "support/test_engine.hpp"

namespace {

namespace project = native_engine::project;
using native_engine::protocol::ClientMessage;
using native_engine::protocol::LaneMixSpec;
using native_engine::synth::Command;
using native_engine::server::Shared;
using test_support::eventually;
using test_support::read_ok;
using test_support::take_commands;
using test_support::TestEngine;

project::ProjectSpec document(const std::string& json) { return read_ok<project::ProjectSpec>(json); }

// Two lanes of notes, the second with a clip key the library lacks, and a bus.
std::string two_lanes(double second_note_on = 1.0, double second_gain = 1.0) {
  return R"({"lanes": [
      {"id": "a", "gain": 1, "pan": 0, "mute": false, "solo": false,
       "notes": [{"on": 0, "off": 0.5, "pitch": 60, "velocity": 100}]},
      {"id": "b", "gain": )" +
         std::to_string(second_gain) + R"(, "pan": 0, "mute": false, "solo": false,
       "clips": [{"key": "absent", "start": 0, "offset": 0, "length": 1, "gain": 1}],
       "notes": [{"on": )" +
         std::to_string(second_note_on) + R"(, "off": 2, "pitch": 64, "velocity": 90}]}],
    "buses": [{"id": "fx", "returnLevel": 1}]})";
}

// What the render callback would take from the update ring, taken the same way.
std::vector<project::ProjectUpdate> take_updates(Shared& shared) {
  std::vector<project::ProjectUpdate> taken;
  auto audio = shared.audio.state->lock();
  while (auto update = (*audio)->updates.try_pop()) taken.push_back(std::move(*update));
  return taken;
}

const project::ProjectPlayer* player_in(const project::ProjectUpdate& update) {
  auto* player = std::get_if<project::ProjectUpdate::Player>(&update.kind);
  return player ? player->player.get() : nullptr;
}

// Runs what the test puts in, if anything, between a build and its hand-over. Set only while no
// build runs.
struct BetweenBuildAndHandOver final : native_engine::server::BuildWatch {
  std::function<void()> run;
  void built() override {
    if (run) run();
  }
};

void store(Shared& shared, const std::string& json) { **shared.project.document.lock() = document(json); }

// Fills the command ring but for one place.
// Fills the ring that the held state keeps anybody else from draining, but for one command.
void leave_room_for_one(Shared& shared, test_support::HeldAudio& audio) {
  while (shared.audio.command({Command::Stop{}})) {
  }
  audio.state().commands.try_pop();
}

// A rebuild started on a thread of its own that stops at the SoundFont source until released, so
// the test can act while the build is under way.
class HeldBuild {
public:
  explicit HeldBuild(Shared& shared) : shared_(shared), sound_(shared.audio.sound->current.lock()) {
    const auto before = shared.project.generation.load();
    thread_ = std::thread([&] { shared_.project.rebuild(); });
    started_ = eventually([&] { return shared.project.generation.load() == before + 1; });
  }
  ~HeldBuild() { finish(); }
  bool started() const { return started_; }
  void release() { sound_.reset(); }
  void finish() {
    release();
    if (thread_.joinable()) thread_.join();
  }

private:
  Shared& shared_;
  std::optional<native_engine::Guarded<native_engine::audio::SoundSource::Sound>::Access> sound_;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace

TEST(ProjectRebuild, RequestsDuringAPassLeadToExactlyOneMorePass) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  const auto hello_before = shared.pages.hello_generation->load();
  shared.project.rebuild();  // nothing stored: nothing is built, no counter moves
  EXPECT_EQ(shared.project.generation.load(), 0u);
  EXPECT_EQ(shared.pages.hello_generation->load(), hello_before);

  store(shared, two_lanes());
  {
    HeldBuild build(shared);
    ASSERT_TRUE(build.started());
    shared.project.rebuild();  // both return at once: the running pass builds again
    shared.project.rebuild();
    EXPECT_TRUE(shared.project.rebuild_wanted.load());
    store(shared, two_lanes(1.0, 0.5));
    build.finish();
  }
  EXPECT_EQ(shared.project.generation.load(), 2u);
  EXPECT_FALSE(shared.project.rebuilding.load());
  EXPECT_FALSE(shared.project.rebuild_wanted.load());
  EXPECT_EQ(shared.pages.hello_generation->load(), hello_before + 2);
  const auto updates = take_updates(shared);
  ASSERT_EQ(updates.size(), 2u);
  ASSERT_TRUE(player_in(updates[1]));
  EXPECT_EQ(player_in(updates[1])->lanes[1].gain, 0.5f) << "the second pass builds the newer document";
  EXPECT_EQ(shared.project.missing.load(), 1u);
}

TEST(ProjectRebuild, ClearProjectDuringABuildDropsItsPlayer) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  store(shared, two_lanes());
  shared.project.missing.store(7);  // as if an earlier player had missed seven clips
  const auto hello_before = shared.pages.hello_generation->load();
  {
    HeldBuild build(shared);
    ASSERT_TRUE(build.started());
    EXPECT_FALSE(shared.handle({ClientMessage::ClearProject{}}).error);
  }
  EXPECT_TRUE(take_updates(shared).empty());
  EXPECT_EQ(shared.project.missing.load(), 7u);
  EXPECT_TRUE((*shared.project.controls.lock())->empty());
  EXPECT_EQ(shared.pages.hello_generation->load(), hello_before + 1) << "only clearProject moves it";
  EXPECT_FALSE(**shared.project.document.lock());
}

// The clear lands after the player was built and before it was handed over: the clear wins.
TEST(ProjectRebuild, ClearProjectBetweenABuildAndItsHandOverDropsThePlayer) {
  auto between = std::make_shared<BetweenBuildAndHandOver>();
  TestEngine started({.build_watch = between});
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  store(shared, two_lanes());
  std::promise<void> built;
  std::promise<void> go_on;
  auto resume = go_on.get_future().share();
  between->run = [&built, resume] {
    built.set_value();
    resume.wait();
  };
  std::thread build([&] { shared.project.rebuild(); });
  built.get_future().wait();
  EXPECT_FALSE(shared.handle({ClientMessage::ClearProject{}}).error);
  go_on.set_value();
  build.join();
  between->run = nullptr;
  for (const auto& update : take_updates(shared)) EXPECT_FALSE(player_in(update)) << "a cleared project plays again";
  EXPECT_TRUE((*shared.project.controls.lock())->empty());
}

TEST(ProjectRebuild, AFullRingKeepsTheNewestPlayerUntilThereIsRoom) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  {
    auto ring = shared.project.updates.lock();
    while ((*ring)->try_push(project::ProjectUpdate{project::ProjectUpdate::Notes{}})) {
    }
  }
  store(shared, two_lanes());
  shared.project.rebuild();
  store(shared, R"({"lanes": []})");
  shared.project.rebuild();
  EXPECT_EQ(shared.project.missing.load(), 0u);
  ASSERT_TRUE(**shared.project.unsent_player.lock());

  // While a player waits, a change of notes alone cannot go onto the player the audio thread has.
  store(shared, two_lanes());
  EXPECT_TRUE(shared.handle({ClientMessage::SetProject{document(two_lanes(1.5))}}).rebuild);

  shared.project.send_unsent_player();  // still full
  ASSERT_TRUE(**shared.project.unsent_player.lock());
  {
    auto audio = shared.audio.state->lock();
    ASSERT_TRUE((*audio)->updates.try_pop());
  }
  shared.project.send_unsent_player();
  EXPECT_FALSE(**shared.project.unsent_player.lock());
  const auto updates = take_updates(shared);
  ASSERT_EQ(updates.size(), 64u);
  ASSERT_TRUE(player_in(updates.back()));
  EXPECT_TRUE(player_in(updates.back())->lanes.empty()) << "the newest build is the one sent";

  // A cleared project's player that never left must not arrive after the clear.
  {
    auto ring = shared.project.updates.lock();
    while ((*ring)->try_push(project::ProjectUpdate{project::ProjectUpdate::Notes{}})) {
    }
  }
  store(shared, two_lanes());
  shared.project.rebuild();
  ASSERT_TRUE(**shared.project.unsent_player.lock());
  shared.handle({ClientMessage::ClearProject{}});
  EXPECT_FALSE(**shared.project.unsent_player.lock());
}

TEST(SetProject, ChangesOfNotesAloneGoAsNoteLists) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  EXPECT_TRUE(shared.handle({ClientMessage::SetProject{document(two_lanes())}}).rebuild) << "nothing stored yet";

  struct Case {
    const char* what;
    std::string next;
    bool rebuild;
    std::vector<std::size_t> note_lanes;
  } cases[] = {
      {"the same document", two_lanes(), false, {}},
      {"a moved note on the second lane", two_lanes(1.25), false, {1}},
      {"a changed gain", two_lanes(1.25, 2.0), true, {}},
  };
  for (const auto& c : cases) {
    const auto handled = shared.handle({ClientMessage::SetProject{document(c.next)}});
    EXPECT_FALSE(handled.error) << c.what;
    EXPECT_EQ(handled.rebuild, c.rebuild) << c.what;
    std::vector<std::size_t> lanes;
    for (auto& update : take_updates(shared)) {
      auto& notes = std::get<project::ProjectUpdate::Notes>(update.kind);
      lanes.push_back(notes.lane);
      EXPECT_EQ(notes.notes.events(), project::note_events(document(c.next).lanes[notes.lane].notes)) << c.what;
    }
    EXPECT_EQ(lanes, c.note_lanes) << c.what;
    EXPECT_EQ(**shared.project.document.lock(), document(c.next)) << c.what;
  }

  // A rebuild that is wanted takes the change; so does a ring without room for the lists.
  store(shared, two_lanes());
  shared.project.rebuild_wanted.store(true);
  EXPECT_TRUE(shared.handle({ClientMessage::SetProject{document(two_lanes(1.5))}}).rebuild);
  EXPECT_TRUE(take_updates(shared).empty());
  shared.project.rebuild_wanted.store(false);
  {
    auto ring = shared.project.updates.lock();
    while ((*ring)->try_push(project::ProjectUpdate{project::ProjectUpdate::Notes{}})) {
    }
  }
  EXPECT_TRUE(shared.handle({ClientMessage::SetProject{document(two_lanes(1.75))}}).rebuild);
  EXPECT_EQ(**shared.project.document.lock(), document(two_lanes(1.75)));
}

TEST(SetProject, ABrokenProjectLockIsReportedNotSwallowed) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  shared.project.document.mark_broken();
  const auto handled = shared.handle({ClientMessage::SetProject{document(two_lanes())}});
  EXPECT_EQ(handled.error, "The engine is not running");
  EXPECT_FALSE(handled.rebuild);
}

// ---- setMix ----

namespace {

const std::string mixed_project = R"({"lanes": [
    {"id": "a", "gain": 1, "pan": 0, "mute": false, "solo": false, "sends": {"fx": 0.5},
     "inserts": [{"id": "fade", "type": "fadeIn", "enabled": true},
                 {"id": "g", "type": "gain", "enabled": true, "params": {"gainDb": -6}},
                 {"id": "d", "type": "delay", "enabled": true, "params": {"timeMs": 100}}]},
    {"id": "b", "gain": 1, "pan": 0, "mute": false, "solo": false}],
  "buses": [{"id": "fx", "returnLevel": 1, "inserts": [{"id": "r", "type": "reverb", "enabled": true}]}],
  "masterInserts": [{"id": "lim", "type": "limiter", "enabled": true}]})";

// The setMix that leaves `mixed_project` as it is.
ClientMessage::SetMix unchanged_mix() {
  const auto stored = document(mixed_project);
  ClientMessage::SetMix mix{{}, {}, 0.9f, stored.master_inserts};
  for (const auto& lane : stored.lanes)
    mix.lanes.push_back({lane.id, lane.gain, lane.pan, lane.mute, lane.solo, lane.sends, lane.inserts});
  for (const auto& bus : stored.buses) mix.buses.push_back({bus.id, bus.return_level, bus.inserts});
  return mix;
}

template <class Kind>
const Kind& as(const Command& command) {
  return std::get<Kind>(command.kind);
}

}  // namespace

TEST(SetMix, OnlyRealChangesBecomeCommands) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  EXPECT_FALSE(shared.handle({unchanged_mix()}).error) << "no document: only the master volume";
  EXPECT_EQ(take_commands(shared).size(), 1u);

  store(shared, mixed_project);
  auto same = shared.handle({unchanged_mix()});
  EXPECT_FALSE(same.error);
  EXPECT_FALSE(same.rebuild);
  ASSERT_EQ(take_commands(shared).size(), 1u);

  auto mix = unchanged_mix();
  mix.lanes[0].gain = 0.25f;
  mix.lanes[0].sends = {{"fx", 0.75f}, {"elsewhere", 1.0f}};
  mix.lanes[0].inserts[2].params["timeMs"] = 200;
  mix.lanes[1].pan = std::numeric_limits<float>::quiet_NaN();
  mix.buses[0].return_level = 0.5f;
  mix.lanes.push_back({"nowhere", 0.1f, 0, false, false, {}, {}});
  const auto handled = shared.handle({mix});
  EXPECT_FALSE(handled.error);
  EXPECT_FALSE(handled.rebuild);
  const auto commands = take_commands(shared);
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_EQ(as<Command::SetMasterVolume>(commands[0]).volume, 0.9f);
  EXPECT_EQ(as<Command::SetLaneMix>(commands[1]).lane, 0);
  EXPECT_EQ(as<Command::SetLaneMix>(commands[1]).gain, 0.25f);
  EXPECT_EQ(as<Command::SetSend>(commands[2]).level, 0.75f);
  const auto& insert = as<Command::SetInsert>(commands[3]);
  EXPECT_EQ(insert.target.chain, Command::InsertTarget::Chain::lane);
  EXPECT_EQ(insert.position, 1) << "counted among the inserts that are not range kinds";
  EXPECT_EQ(insert.settings.params, project::insert_settings(mix.lanes[0].inserts[2]).params);
  EXPECT_EQ(as<Command::SetLaneMix>(commands[4]).lane, 1);
  EXPECT_EQ(as<Command::SetBusReturn>(commands[5]).level, 0.5f);

  const auto stored = **shared.project.document.lock();
  EXPECT_EQ(stored->lanes[0].gain, 0.25f);
  EXPECT_EQ(stored->lanes[0].sends, mix.lanes[0].sends) << "entries for unknown buses are kept";
  EXPECT_EQ(stored->lanes[0].inserts, mix.lanes[0].inserts);
  EXPECT_EQ(stored->buses[0].return_level, 0.5f);

  // A NaN never equals itself, so it is sent again; an empty send map turns the send off.
  mix.lanes[0].sends = {};
  shared.handle({mix});
  const auto again = take_commands(shared);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(as<Command::SetSend>(again[1]).level, 0.0f);
  EXPECT_EQ(as<Command::SetLaneMix>(again[2]).lane, 1);
}

TEST(SetMix, AChainThatChangesShapeIsStoredWholeAndRebuilt) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  struct Case {
    const char* what;
    void (*change)(ClientMessage::SetMix&);
  } cases[] = {
      {"a lane without its inserts", [](ClientMessage::SetMix& mix) { mix.lanes[0].inserts.clear(); }},
      {"a moved fade", [](ClientMessage::SetMix& mix) { mix.lanes[0].inserts[0].params["startSeconds"] = 1; }},
      {"a longer reverb", [](ClientMessage::SetMix& mix) { mix.buses[0].inserts[0].params["decaySeconds"] = 5; }},
      {"no master inserts", [](ClientMessage::SetMix& mix) { mix.master_inserts.clear(); }},
  };
  for (const auto& c : cases) {
    store(shared, mixed_project);
    auto mix = unchanged_mix();
    c.change(mix);
    const auto handled = shared.handle({mix});
    EXPECT_FALSE(handled.error) << c.what;
    EXPECT_TRUE(handled.rebuild) << c.what;
    EXPECT_EQ(take_commands(shared).size(), 1u) << c.what << ": the rebuild brings the chain";
    const auto stored = **shared.project.document.lock();
    EXPECT_EQ(stored->lanes[0].inserts, mix.lanes[0].inserts) << c.what;
    EXPECT_EQ(stored->buses[0].inserts, mix.buses[0].inserts) << c.what;
    EXPECT_EQ(stored->master_inserts, mix.master_inserts) << c.what;
  }
}

TEST(SetMix, ARetryAfterABusyRingAppliesWhatWasRefused) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  test_support::HeldAudio audio(shared);
  store(shared, mixed_project);
  auto mix = unchanged_mix();
  mix.lanes[0].inserts.pop_back();  // stored without a command
  mix.lanes[1].gain = 0.5f;         // refused
  mix.buses[0].return_level = 0.25f;
  leave_room_for_one(shared, audio);  // the master volume's
  const auto refused = shared.handle({mix});
  EXPECT_EQ(refused.error, "The engine is busy; try again");
  EXPECT_TRUE(refused.rebuild) << "the replaced chain still needs its rebuild";
  {
    const auto stored = **shared.project.document.lock();
    EXPECT_EQ(stored->lanes[0].inserts.size(), 2u);
    EXPECT_EQ(stored->lanes[1].gain, 1.0f) << "nothing is stored that the audio thread did not get";
    EXPECT_EQ(stored->buses[0].return_level, 1.0f);
  }
  audio.take();
  const auto retried = shared.handle({mix});
  EXPECT_FALSE(retried.error);
  EXPECT_FALSE(retried.rebuild);
  const auto commands = audio.take();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(as<Command::SetLaneMix>(commands[1]).gain, 0.5f);
  EXPECT_EQ(as<Command::SetBusReturn>(commands[2]).level, 0.25f);

  // A refused insert change is not stored, and the chains after it are not reached.
  mix.lanes[0].inserts[1].params["gainDb"] = 3;
  mix.master_inserts[0].enabled = false;
  leave_room_for_one(shared, audio);
  EXPECT_EQ(shared.handle({mix}).error, "The engine is busy; try again");
  EXPECT_EQ((**shared.project.document.lock())->lanes[0].inserts[1].params.at("gainDb"), -6.0f);
  EXPECT_TRUE((**shared.project.document.lock())->master_inserts[0].enabled);
  audio.take();
  EXPECT_FALSE(shared.handle({mix}).error);
  EXPECT_EQ(audio.take().size(), 3u) << "master, the gain insert, the master insert";

  shared.project.document.mark_broken();
  EXPECT_EQ(shared.handle({mix}).error, "The engine is not running");
  EXPECT_EQ(audio.take().size(), 1u) << "the master volume went first";
}

// ---- lane commands and the player they were made for ----

namespace {

namespace render_steps = native_engine::audio::render_steps;

// Hands what the control side queued to the held audio state, in the render callback's order.
void render_intake(test_support::HeldAudio& audio) {
  render_steps::take_updates(audio.state());
  render_steps::apply_commands(audio.state());
}

const project::LanePlay& lane_playing(test_support::HeldAudio& audio, const std::string& id) {
  for (const auto& lane : audio.state().player->lanes)
    if (lane.id == id) return lane;
  throw std::runtime_error("no lane " + id);
}

ClientMessage::SetMix lane_gain(const std::string& id, float gain) {
  return ClientMessage::SetMix{{{id, gain, 0, false, false, {}, {}}}, {}, 1.0f, {}};
}

}  // namespace

TEST(LaneCommands, AFaderMoveAfterLanesMovedLeavesTheOldPlayerAlone) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  test_support::HeldAudio audio(shared);
  const std::string a_then_b = R"({"lanes": [{"id": "a", "gain": 1, "pan": 0, "mute": false, "solo": false},
                                               {"id": "b", "gain": 1, "pan": 0, "mute": false, "solo": false}]})";
  const std::string b_then_a = R"({"lanes": [{"id": "b", "gain": 1, "pan": 0, "mute": false, "solo": false},
                                               {"id": "a", "gain": 1, "pan": 0, "mute": false, "solo": false}]})";
  ASSERT_TRUE(shared.handle({ClientMessage::SetProject{document(a_then_b)}}).rebuild);
  shared.project.rebuild();
  render_intake(audio);
  ASSERT_TRUE(audio.state().player);

  // The reorder is stored, its player not built yet: "a" now sits where "b" plays.
  ASSERT_TRUE(shared.handle({ClientMessage::SetProject{document(b_then_a)}}).rebuild);
  EXPECT_FALSE(shared.handle({lane_gain("a", 0.25f)}).error);
  EXPECT_FALSE(shared.handle({ClientMessage::SetLiveLane{"a"}}).error);
  render_intake(audio);
  EXPECT_EQ(lane_playing(audio, "a").gain, 1.0f);
  EXPECT_EQ(lane_playing(audio, "b").gain, 1.0f) << "the fader of a moved lane reached the lane in its old place";

  shared.project.rebuild();
  render_intake(audio);
  EXPECT_EQ(audio.state().player->lanes[1].id, "a");
  EXPECT_EQ(lane_playing(audio, "a").gain, 0.25f) << "the new player is built with the stored mix";
  EXPECT_EQ(lane_playing(audio, "b").gain, 1.0f);

  // Now the layout is the player's again, so a fader move is carried out at once.
  EXPECT_FALSE(shared.handle({lane_gain("b", 0.5f)}).error);
  render_intake(audio);
  EXPECT_EQ(lane_playing(audio, "b").gain, 0.5f);
}

// A fader moved while a build is under way ran on the player playing then, not on the one being
// built: the hand-over brings the new player up to date with the stored mix.
TEST(LaneCommands, AFaderMovedDuringABuildIsInThePlayerHandedOver) {
  auto between = std::make_shared<BetweenBuildAndHandOver>();
  TestEngine started({.build_watch = between});
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  test_support::HeldAudio audio(shared);
  store(shared, two_lanes());
  shared.project.rebuild();
  render_intake(audio);
  ASSERT_TRUE(audio.state().player);
  between->run = [&shared] { EXPECT_FALSE(shared.handle({lane_gain("b", 0.5f)}).error); };
  shared.project.rebuild();
  between->run = nullptr;
  render_steps::apply_commands(audio.state());  // on the player that was playing then
  EXPECT_EQ(lane_playing(audio, "b").gain, 0.5f);
  render_steps::take_updates(audio.state());
  EXPECT_EQ(lane_playing(audio, "b").gain, 0.5f);
}
