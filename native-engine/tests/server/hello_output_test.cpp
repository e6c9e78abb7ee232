// What `hello` says of the output that the engine's own back ends opened: their driver texts go to
// the page exactly as the back ends wrote them.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include "support/test_engine.hpp"

TEST(Hello, ShowsTheOwnBackEndsDriverTextsAsWritten) {
  test_support::TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  for (const char* driver : {"WASAPI low latency · 5.0 ms periods",
                             "WASAPI exclusive · 5.3 ms periods · other apps are silent"}) {
    **shared.audio.info->lock() = {"Speakers", {"Speakers"}, driver, std::pair{48u, 480u}, 48000, 240};
    const auto text = native_engine::server::json(shared.hello());
    EXPECT_NE(text.find(std::string(R"("driver":")") + driver + "\""), std::string::npos) << text;
  }
}
