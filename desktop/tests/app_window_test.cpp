// The desktop program's windows on an X display of the test's own (Xvfb), seen through Xlib as a
// user's desktop sees them, and the program without any display.
#include "support/running_app.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/served_engine.hpp"
#include "support/scoped_env.hpp"
#include "support/test_engine.hpp"
#include "plugins/private_display.hpp"  // last two: they bring Xlib's macros
#include "support/x_viewer.hpp"

namespace {

using test_support::eventually;
using test_support::Page;
using test_support::PrivateDisplay;
using test_support::RunningApp;
using test_support::Viewer;

const std::string title_line = "Orvalune Engine 0.7.8";
constexpr auto patient = std::chrono::seconds(60);

// The program on a display of the test's own, once its status window exists.
struct WindowedApp {
  PrivateDisplay screen;
  RunningApp running;
  Viewer viewer;
  std::optional<Window> status;

  testing::AssertionResult ready() {
    if (!screen.ready()) return testing::AssertionFailure() << "no Xvfb";
    if (!running.listening) return testing::AssertionFailure() << running.process->account();
    if (!eventually([&] { return status_window(); }, patient))
      return testing::AssertionFailure() << "no status window\n" << running.process->account();
    return testing::AssertionSuccess();
  }

  // Finds the status window afresh: the first show of its web view gives it a new X window.
  bool status_window() { return (status = viewer.window_titled(title_line)).has_value(); }
  // The status window is on the screen.
  bool shown() { return status_window() && viewer.viewable(*status); }

  // The program launched again with the same session; its exit code.
  std::optional<int> launch_again() {
    test_support::ChildProcess second(test_support::app_program(),
                                      test_support::app_environment(running.port, running.folders),
                                      running.folders.data().parent_path(), "second");
    const auto code = second.wait_for_exit();
    second_out = second.out();
    return code;
  }
  std::string second_out;
};

TEST(AppWindow, TheHiddenStatusWindowHasItsTitleSizeAndMinimum) {
  SKIP_WITHOUT_APP();
  WindowedApp app;
  ASSERT_TRUE(app.ready());
  EXPECT_FALSE(app.viewer.viewable(*app.status));
  EXPECT_EQ(app.viewer.size_of(*app.status), std::pair(480u, 640u));
  EXPECT_EQ(app.viewer.minimum_of(*app.status), std::pair(420, 560));
  EXPECT_EQ(app.running.process->out().find("no display can be reached"), std::string::npos);
  app.running.process->end();
}

TEST(AppWindow, ASecondLaunchShowsAndFocusesTheFirstWindowAndEnds) {
  SKIP_WITHOUT_APP();
  WindowedApp app;
  ASSERT_TRUE(app.ready());
  ASSERT_FALSE(app.viewer.viewable(*app.status));
  EXPECT_EQ(app.launch_again(), 0);
  EXPECT_EQ(app.second_out.find("[plugins]"), std::string::npos) << "the second launch started an engine";
  EXPECT_TRUE(eventually([&] { return app.shown() && app.viewer.has_focus(*app.status); }, patient));
  EXPECT_TRUE(app.running.process->running());
  app.running.process->end();
}

TEST(AppWindow, ClosingTheStatusWindowHidesItAndTheProgramServesOn) {
  SKIP_WITHOUT_APP();
  WindowedApp app;
  ASSERT_TRUE(app.ready());
  ASSERT_EQ(app.launch_again(), 0);
  ASSERT_TRUE(eventually([&] { return app.shown(); }, patient));

  app.viewer.ask_to_close(*app.status);
  EXPECT_TRUE(eventually([&] { return app.status_window() && !app.viewer.viewable(*app.status); }, patient))
      << "the window is hidden, not destroyed";
  ASSERT_TRUE(app.running.process->running()) << app.running.process->account();
  // Shown again, it is the same window: one of that title, its size kept.
  ASSERT_EQ(app.launch_again(), 0);
  EXPECT_TRUE(eventually([&] { return app.shown(); }, patient));
  EXPECT_EQ(app.viewer.size_of(*app.status), std::pair(480u, 640u));
  Page page(app.running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  EXPECT_TRUE(page.read_type("hello"));
  app.running.process->end();
}

// Run by root with a display, the status window's web view would refuse to start its sandbox and
// take the program with it; the program keeps that sandbox on, makes no status window, says why
// in one line and serves pages as ever.
TEST(AppWindow, RunByRootWithTheSandboxOnItServesWithoutAStatusWindow) {
  SKIP_WITHOUT_APP();
  if (::geteuid() != 0) GTEST_SKIP() << "only root meets the web view's refusal";
  PrivateDisplay screen;
  ASSERT_TRUE(screen.ready()) << "no Xvfb";
  test_support::ScopedEnv sandbox("QTWEBENGINE_DISABLE_SANDBOX", std::nullopt);
  test_support::ScopedEnv flags("QTWEBENGINE_CHROMIUM_FLAGS", std::nullopt);
  test_support::TempUserFolders folders;
  folders.write_preference("dev-origins", test_support::local_dev_origin + "\n");
  const auto port = test_support::free_port();
  auto env = test_support::app_environment(port, folders);
  env.erase("QTWEBENGINE_DISABLE_SANDBOX");
  test_support::ChildProcess app(test_support::app_program(), env, folders.data().parent_path(), "app");
  ASSERT_TRUE(eventually([&] { return test_support::accepts_connections(port) || !app.running(); }, patient) &&
              app.running())
      << app.err();
  Page page(port);
  ASSERT_TRUE(page.open()) << page.error().message();
  EXPECT_TRUE(page.read_type("hello"));
  Viewer viewer;
  EXPECT_FALSE(viewer.window_with_role("main")) << "a status window was made";
  const std::string line = "[app] no status window: its web view cannot run its sandbox as root, and the sandbox "
                           "stays on (QTWEBENGINE_DISABLE_SANDBOX=1 switches it off) — the engine and the tray run "
                           "without it\n";
  const auto err = app.err();
  const auto first = err.find(line);
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;
  EXPECT_TRUE(app.running()) << app.err();
  app.end();
}

TEST(AppWindow, WithoutADisplayItServesAPageAndSaysSoOnce) {
  SKIP_WITHOUT_APP();
  test_support::ScopedEnv no_display("DISPLAY", std::nullopt);
  test_support::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  test_support::ScopedEnv no_platform("QT_QPA_PLATFORM", std::nullopt);
  RunningApp running;
  ASSERT_TRUE(running.listening) << running.process->account();
  Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  EXPECT_TRUE(page.read_type("hello"));
  const auto out = running.process->out();
  const std::string line = "[app] no display can be reached — serving pages without a tray or windows\n";
  const auto first = out.find(line);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
  running.process->end();
}

}  // namespace
