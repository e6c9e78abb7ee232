// Starting the desktop program again right after a stop.
#include "support/running_app.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/served_engine.hpp"
#include "support/test_engine.hpp"

namespace {

using test_support::Page;
using test_support::RunningApp;

// The engine that ended with a page still connected leaves that connection to wait out its
// TIME-WAIT on the port; an engine started at once on the same port still listens.
TEST(AppStart, StartsAgainAtOnceAfterAStopWithAPageConnected) {
  SKIP_WITHOUT_APP();
  RunningApp first;
  ASSERT_TRUE(first.listening) << first.process->account();
  const auto port = first.port;
  {
    Page page(port);
    ASSERT_TRUE(page.open()) << page.error().message();
    ASSERT_TRUE(page.read_type("hello"));
    first.process->end();
  }
  RunningApp second({}, port);
  EXPECT_TRUE(second.listening) << second.process->account();
  EXPECT_FALSE(second.process->err().contains("already runs")) << second.process->err();
  second.process->end();
}

}  // namespace
