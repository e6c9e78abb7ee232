// The shell's main-thread runner over a real Qt event loop, in this process: the test's thread is
// the UI thread. The runner slot is filled once per process, so every case shares one runner, and
// the case that ends the application's loop comes last.
#include "main_runner.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "plugins/main_thread.hpp"

namespace {

namespace plugins = native_engine::plugins;

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "main_runner_test";
  static char* argv[] = {name, nullptr};
  // Never destroyed: the runner and the engine's way to it last for the process, as in the program.
  static QCoreApplication* app = [] {
    auto* made = new QCoreApplication(argc, argv);
    orvalune_app::install_main_runner(*made);
    return made;
  }();
  return *app;
}

plugins::MainRunner& runner() {
  application();
  return *plugins::main_thread_detail::installed_runner();
}

// Runs the UI thread's events until `done` holds.
template <class Done>
void run_events_until(Done&& done) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  poll.start(1);
  loop.exec();
}

std::size_t occurrences_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(MainRunner, AJobPostedFromAnotherThreadRunsOnTheUiThreadAfterThePosterReturned) {
  auto& posted_to = runner();
  const auto ui = std::this_thread::get_id();
  std::atomic<bool> ran{false}, on_ui{false};
  std::thread poster([&] {
    posted_to.run([&] {
      on_ui = std::this_thread::get_id() == ui;
      ran = true;
    });
  });
  poster.join();  // returned while the UI thread runs no events
  EXPECT_FALSE(ran);
  run_events_until([&] { return ran.load(); });
  EXPECT_TRUE(on_ui);
}

TEST(MainRunner, AJobPostedOnTheUiThreadHasRunWhenTheCallReturns) {
  auto& posted_to = runner();
  bool ran = false;
  posted_to.run([&] { ran = true; });
  EXPECT_TRUE(ran);
  // on_main made on the UI thread answers without waiting for itself.
  EXPECT_EQ(plugins::on_main([] { return 5; }), 5);
}

TEST(MainRunner, OnMainFromAnEngineThreadAnswersFromTheUiThread) {
  runner();
  const auto ui = std::this_thread::get_id();
  std::optional<std::thread::id> ran_on;
  std::atomic<bool> answered{false};
  std::thread engine_thread([&] {
    ran_on = plugins::on_main([] { return std::this_thread::get_id(); });
    answered = true;
  });
  run_events_until([&] { return answered.load(); });
  engine_thread.join();
  EXPECT_EQ(ran_on, ui);
}

TEST(MainRunner, ASecondInstallLeavesTheFirstRunnerInPlace) {
  auto& first = runner();
  orvalune_app::install_main_runner(application());
  EXPECT_EQ(plugins::main_thread_detail::installed_runner(), &first);
}

// Last: the application's loop ends for the rest of the process.
TEST(MainRunner, AfterTheLoopEndsAJobIsDroppedWithOneLineAndOnMainWakesWithNothing) {
  runner();
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();

  testing::internal::CaptureStderr();
  bool ran = false;
  std::optional<std::optional<int>> answer;
  std::thread engine_thread([&] { answer = plugins::on_main([&] { ran = true; return 1; }); });
  engine_thread.join();
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ran);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_EQ(occurrences_of(err, "\n"), 1u) << err;
  EXPECT_TRUE(err.starts_with("[app] could not reach the main thread: ")) << err;
}

}  // namespace
