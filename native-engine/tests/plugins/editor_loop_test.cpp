#include "plugins/editor_loop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "plugins/poll_loop.hpp"

namespace plugins = native_engine::plugins;
using plugins::EditorLoop;
using plugins::LoopHandlers;
using test_support::poll_loop;

namespace {

// A pipe whose reading end a handler watches.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(ends), 0); }
  ~Pipe() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  void ring() const { EXPECT_EQ(::write(ends[1], "x", 1), 1); }
  void drain() const {
    char byte = 0;
    EXPECT_EQ(::read(ends[0], &byte, 1), 1);
  }
  int ends[2] = {-1, -1};
};

}  // namespace

TEST(LoopHandlers, RegistrationsRunOnTheInstalledLoopUntilTheyAreRemovedOrTheirOwnerGoes) {
  auto& loop = poll_loop();
  Pipe pipe;
  std::vector<unsigned> heard;
  int ticks = 0;
  {
    LoopHandlers handlers;
    const auto watch = handlers.watch(7, pipe.ends[0], EditorLoop::readable, [&](unsigned happened) {
      heard.push_back(happened);
      pipe.drain();
    });
    handlers.repeat(8, std::chrono::milliseconds(1), [&](unsigned happened) {
      EXPECT_EQ(happened, 0u);
      ++ticks;
    });
    EXPECT_EQ(loop.watches(), 1u);
    EXPECT_EQ(loop.timers(), 1u);
    EXPECT_TRUE(handlers.watches_fd(pipe.ends[0]));

    pipe.ring();
    ASSERT_TRUE(loop.run_until([&] { return !heard.empty() && ticks > 2; }));
    EXPECT_EQ(heard, std::vector<unsigned>{EditorLoop::readable});

    // Removed by id: the loop lets go of it, a ring is not heard.
    EXPECT_TRUE(handlers.remove(watch));
    EXPECT_FALSE(handlers.remove(watch));
    EXPECT_EQ(loop.watches(), 0u);
    pipe.ring();
    loop.run_until([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(heard.size(), 1u);
    pipe.drain();
    EXPECT_EQ(handlers.size(), 1u);
  }
  // The owner went: its timer was cancelled.
  EXPECT_EQ(loop.timers(), 0u);
  const int after = ticks;
  loop.run_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(ticks, after);
}

TEST(LoopHandlers, RemovalIsByKeyOrDescriptorAndKeepsTheRest) {
  poll_loop();
  Pipe first, second;
  LoopHandlers handlers;
  handlers.watch(1, first.ends[0], EditorLoop::readable, [](unsigned) {});
  handlers.watch(1, second.ends[0], EditorLoop::readable, [](unsigned) {});
  handlers.repeat(2, std::chrono::milliseconds(10), [](unsigned) {});
  EXPECT_TRUE(handlers.remove_fd(second.ends[0]));
  EXPECT_FALSE(handlers.remove_fd(second.ends[0]));
  EXPECT_FALSE(handlers.remove_fd(-1));
  EXPECT_EQ(handlers.size(), 2u);
  EXPECT_TRUE(handlers.remove_key(1));
  EXPECT_FALSE(handlers.watches_fd(first.ends[0]));
  EXPECT_EQ(handlers.size(), 1u);
  handlers.clear();
  EXPECT_EQ(handlers.size(), 0u);
  EXPECT_EQ(poll_loop().timers(), 0u);
}

// After an editor is embedded its handlers run once at once: every timer, and a watch only when
// its descriptor has something (a handler told of nothing would block in its read).
TEST(LoopHandlers, RunningEachOnceRunsTimersAndOnlyTheReadyWatches) {
  Pipe quiet, ready;
  ready.ring();
  LoopHandlers handlers;
  std::vector<std::string> ran;
  handlers.watch(1, quiet.ends[0], EditorLoop::readable, [&](unsigned) { ran.push_back("quiet"); });
  handlers.watch(2, ready.ends[0], EditorLoop::readable, [&](unsigned happened) {
    EXPECT_EQ(happened, EditorLoop::readable);
    ran.push_back("ready");
  });
  handlers.repeat(3, std::chrono::hours(1), [&](unsigned) { ran.push_back("timer"); });
  handlers.run_each_once();
  EXPECT_EQ(ran, (std::vector<std::string>{"ready", "timer"}));

  // A handler that removes a later one in the same run: the later one does not run.
  ran.clear();
  LoopHandlers other;
  other.repeat(1, std::chrono::hours(1), [&](unsigned) {
    ran.push_back("first");
    other.remove_key(2);
  });
  other.repeat(2, std::chrono::hours(1), [&](unsigned) { ran.push_back("second"); });
  other.run_each_once();
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
}
