#include "start_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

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

}  // namespace
