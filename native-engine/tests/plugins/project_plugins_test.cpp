// The engine's project players with a real plug-in (the CLAP test fixture) in them: what a
// rebuild hands over and what it lets go of, seen from the desktop program's main thread, where
// every plug-in is made and torn down.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "clap_support.hpp"
#include "main_thread_runner.hpp"
#include "support/eventually.hpp"
#include "support/test_engine.hpp"

namespace {

namespace project = native_engine::project;
using test_support::eventually;

// One lane that plays the fixture's sine, and a clip that was never uploaded (so a build counts
// one clip missing).
project::ProjectSpec sine_project() {
  project::LaneSpec lane;
  lane.id = "a";
  lane.gain = 1;
  lane.instrument = project::InstrumentSpec{project::InstrumentSpec::Native{test_support::sine_id, std::nullopt}};
  lane.clips.push_back(project::ClipSpec{"never-uploaded", 0, 0, 1, 1});
  project::ProjectSpec document;
  document.lanes.push_back(std::move(lane));
  return document;
}

// The engine with the fixture installed and the test's main-thread runner; bundles are scanned in
// this process, as no scan child of the test program exists.
struct PluginEngine {
  PluginEngine() { runner.before_each_job(nullptr); }
  ~PluginEngine() { runner.before_each_job(nullptr); }
  test_support::TestMainRunner& runner = test_support::TestMainRunner::installed();
  test_support::ScopedEnv in_process{"ORVALUNE_ENGINE_SCAN_IN_PROCESS", "1"};
  test_support::InstalledClapFixture fixture;
  test_support::TestEngine started;
  native_engine::server::ProjectService& service = started.shared().project;
};

// A player that waits for room in the full update ring and is replaced by a newer build, the last
// player's controls, and what a clearProject drops: their plug-ins are torn down on the main
// thread while no project lock is held, so the main thread's own look at the project (a status
// poll) never waits on a thread that waits for it.
TEST(ProjectPlugins, NoPluginIsTornDownWhileTheEngineHoldsAProjectLock) {
  PluginEngine engine;
  ASSERT_TRUE(engine.started.settled());
  auto& service = engine.service;
  std::atomic<int> calls_under_a_lock{0};
  engine.runner.before_each_job([&] {
    const bool free = service.document.try_lock() && service.updates.try_lock() &&
                      service.unsent_player.try_lock() && service.controls.try_lock();
    if (!free) ++calls_under_a_lock;
  });
  // No output plays here, so nothing empties the update ring.
  while (true) {
    project::ProjectUpdate filler{project::ProjectUpdate::Notes{}};
    if (!service.push_update(filler)) break;
  }

  ASSERT_FALSE(engine.started.shared().handle({native_engine::protocol::ClientMessage::SetProject{sine_project()}}).error);
  service.rebuild();
  ASSERT_TRUE(**service.unsent_player.lock()) << "the player waits for room in the ring";
  ASSERT_TRUE(service.plugin_control("instrument:a"));
  const auto made = engine.fixture.record().created;
  service.rebuild();  // replaces the waiting player and the controls of the first build
  EXPECT_EQ(engine.fixture.record().created, made + 1);
  EXPECT_TRUE(eventually([&] { return engine.fixture.record().destroyed == made; })) << "the first plug-in went";
  service.clear();
  EXPECT_TRUE(eventually([&] { return engine.fixture.record().destroyed == made + 1; })) << "the second plug-in went";
  EXPECT_FALSE(service.plugin_control("instrument:a"));
  EXPECT_EQ(calls_under_a_lock.load(), 0);
}

// A clearProject that comes while a rebuild hands its player over leaves no plug-in answering:
// the controls are replaced inside the hand-over, so the clear either drops the new player or
// empties its controls after it. Each round holds the controls' lock until the rebuild waits for
// it and the clear has started.
TEST(ProjectPlugins, AClearDuringARebuildsHandOverLeavesNoPluginAnswering) {
  PluginEngine engine;
  ASSERT_TRUE(engine.started.settled());
  auto& service = engine.service;
  for (int round = 0; round < 10; ++round) {
    ASSERT_FALSE(engine.started.shared().handle({native_engine::protocol::ClientMessage::SetProject{sine_project()}}).error);
    service.missing.store(0);
    auto held = service.controls.lock();
    ASSERT_TRUE(held);
    std::thread rebuild([&] { service.rebuild(); });
    // The build counts its missing clip as it hands the player over, right before the controls.
    ASSERT_TRUE(eventually([&] { return service.missing.load() == 1; }));
    const auto generation = service.generation.load();
    std::thread clear([&] { service.clear(); });
    // A clear that gets past the hand-over moves the generation; give it the time to, and to reach
    // the controls' lock after that.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (service.generation.load() == generation && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held.reset();
    rebuild.join();
    clear.join();
    EXPECT_FALSE(service.plugin_control("instrument:a")) << "round " << round;
  }
}

}  // namespace
