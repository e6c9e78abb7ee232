#include "start_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "plugin_windows.hpp"
#include "server/server.hpp"
#include "support/running_app.hpp"
#include "support/scoped_env.hpp"
#include "support/test_engine.hpp"

namespace {

// Another program listens on the port after the probe found it free: the server cannot bind, and
// the problem text says that no page can connect.
TEST(StartEngine, AServerThatStopsServingSetsTheProblemText) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor taken(context, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  test_support::EngineOptions options;
  options.port = taken.local_endpoint().port();
  test_support::TestEngine started(options);
  auto state = std::make_shared<orvalune_app::AppState>();
  state->engine = started.shared_ptr();

  testing::internal::CaptureStderr();
  orvalune_app::serve_engine(std::move(*started.take_engine()), state);
  const auto err = testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("[app] the engine stopped serving: "), std::string::npos) << err;
  const auto problem = orvalune_app::problem_of(*state);
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with("The engine stopped serving: ")) << *problem;
  EXPECT_GT(problem->size(), std::string("The engine stopped serving: ").size());
}

// Another program holds the port: no engine, no server thread, and the problem text names the port.
TEST(StartEngine, ATakenPortLeavesNoEngineAndSaysWhy) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor taken(context, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  test_support::ScopedEnv chosen("ORVALUNE_ENGINE_PORT", std::to_string(port));
  testing::internal::CaptureStderr();
  const auto state = orvalune_app::start_engine();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(state->engine, nullptr);
  EXPECT_EQ(orvalune_app::problem_of(*state),
            "Another Orvalune engine already runs on this computer (port " + std::to_string(port) + ").");
  const auto threads = test_support::thread_names(::getpid());
  EXPECT_EQ(std::count(threads.begin(), threads.end(), "engine-server"), 0);
  // Without an engine the shell installs no plug-in window opener, and nothing fails.
  orvalune_app::install_window_opener(*state);
}

TEST(StartEngine, TheShellsWindowOpenerGoesIntoTheEnginesSlot) {
  test_support::TestEngine started;
  orvalune_app::AppState state;
  state.engine = started.shared_ptr();
  orvalune_app::install_window_opener(state);
  auto slot = started.shared_ptr()->window_opener.lock();
  ASSERT_TRUE(slot);
  EXPECT_TRUE((*slot)->has_value());
}

}  // namespace
