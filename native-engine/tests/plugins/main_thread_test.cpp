/*
 * Sends calls through on_main from the test's own thread, from fresh threads and from inside a
 * job, and checks which thread ran each one and what the caller got back. The first test needs the
 * runner slot empty; the later ones fill it through TestMainRunner::installed() and share that
 * runner until the process ends. State set on the runner, such as `quitting`, carries over to the
 * next test unless it is cleared.
 */
#include "plugins/main_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "main_thread_runner.hpp"
#include "plugins/isolated/scan.hpp"
#include "plugins/formats/formats.hpp"
#include "support/scoped_env.hpp"

namespace native_engine::plugins {
namespace {

using test_support::TestMainRunner;

// Runs `body` on a new thread and waits for it.
template <class Body>
void on_new_thread(Body body) {
  // Joining before the return lets `body` hold references to the caller's locals. An exception
  // that leaves `body` ends the process, as on any std::thread.
  std::thread(body).join();
}

// Comes first: the runner slot, once filled, stays filled for the process.
TEST(MainThread, WithoutARunnerACallRunsInPlaceOnAnyThread) {
  if (has_main_runner()) GTEST_SKIP() << "another test of this process installed the runner";
  EXPECT_EQ(on_main([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
  on_new_thread([] { EXPECT_EQ(on_main([] { return std::this_thread::get_id(); }), std::this_thread::get_id()); });
  EXPECT_FALSE(has_main_runner());
}

TEST(MainThread, ACallFromAWorkerRunsOnTheMainThreadAndAnswers) {
  auto& runner = TestMainRunner::installed();
  EXPECT_TRUE(has_main_runner());
  on_new_thread([&] {
    std::string local = "from the caller";
    auto answer = on_main([&] {
      local += " and back";  // the call may use the caller's locals
      return std::this_thread::get_id();
    });
    EXPECT_EQ(answer, runner.main_thread());
    EXPECT_EQ(local, "from the caller and back");
  });
}

TEST(MainThread, ACallOnTheMainThreadRunsAtOnce) {
  auto& runner = TestMainRunner::installed();
  // A call made from inside a job (a state restore inside a load) must not wait for itself.
  auto outer = on_main([&] {
    // The runner calls a job from its own thread directly; queued, this one would wait behind the
    // outer job, which waits for it.
    auto inner = on_main([] { return std::this_thread::get_id(); });
    return inner == std::this_thread::get_id();
  });
  EXPECT_EQ(outer, true);
  EXPECT_NE(runner.main_thread(), std::this_thread::get_id());
}

TEST(MainThread, ACallOnTheAudioThreadRunsInPlaceThoughARunnerIsInstalled) {
  TestMainRunner::installed();
  // The mark is made on a thread that ends here; on the test's own thread it would make later
  // calls run in place.
  on_new_thread([] {
    mark_audio_thread();
    mark_audio_thread();
    EXPECT_TRUE(on_audio_thread());
    EXPECT_EQ(on_main([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
  });
  EXPECT_FALSE(on_audio_thread()) << "the mark belongs to its thread";
}

TEST(MainThread, ASecondRunnerIsDestroyedUnused) {
  auto& first = TestMainRunner::installed();
  struct Counting final : MainRunner {
    Counting(std::atomic<int>& runs, std::atomic<bool>& destroyed) : runs_(runs), destroyed_(destroyed) {}
    ~Counting() override { destroyed_ = true; }
    void run(Job) override { ++runs_; }
    std::atomic<int>& runs_;
    std::atomic<bool>& destroyed_;
  };
  std::atomic<int> runs = 0;
  std::atomic<bool> destroyed = false;
  set_main_runner(std::make_unique<Counting>(runs, destroyed));
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(on_main([] { return std::this_thread::get_id(); }), first.main_thread());
  EXPECT_EQ(runs, 0);
}

TEST(MainThread, AJobDroppedWhileQuittingGivesEachCallerItsAnswer) {
  auto& runner = TestMainRunner::installed();
  test_support::ScopedEnv in_process("ORVALUNE_ENGINE_SCAN_IN_PROCESS", "1");
  runner.quitting = true;
  bool ran = false;
  // A call without a result answers std::monostate once it has run, so nullopt tells a dropped one
  // apart.
  EXPECT_EQ(on_main([&] { ran = true; }), std::nullopt);
  auto loaded = load("clap:org.example.synth", 48000, std::nullopt);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "The app is quitting");
  EXPECT_TRUE(isolated::scan("clap", "/nowhere/example.clap").empty());
  runner.quitting = false;
  EXPECT_FALSE(ran);
  EXPECT_EQ(on_main([&] { ran = true; }), std::monostate{});
  EXPECT_TRUE(ran);
}

TEST(MainThread, AnExceptionOfTheCallReachesTheCaller) {
  TestMainRunner::installed();
  // The runner's loop() catches nothing, so an exception leaving the job there would end the
  // process instead of reaching this thread.
  EXPECT_THROW(on_main([]() -> int { throw std::runtime_error("refused"); }), std::runtime_error);
  EXPECT_EQ(on_main([] { return 7; }), 7) << "the main thread goes on";
}

TEST(MainThread, ManyCallersAtOnceEachGetTheirOwnAnswer) {
  auto& runner = TestMainRunner::installed();
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  std::vector<std::thread> callers;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 6; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Each answer names its caller and round, as i stays below 1000: t = 3, i = 42 gives 3042.
        // A wrong thread gives -1, which no caller expects.
        auto answer = on_main([&] {
          // fetch_add returns the count before it: anything but 0 means another job was still
          // inside.
          if (running.fetch_add(1) != 0) overlapped = true;
          const bool on_main_thread = std::this_thread::get_id() == runner.main_thread();
          running.fetch_sub(1);
          return on_main_thread ? t * 1000 + i : -1;
        });
        if (answer != t * 1000 + i) ++wrong;
      }
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(overlapped) << "jobs run one at a time";
}

}  // namespace
}  // namespace native_engine::plugins
