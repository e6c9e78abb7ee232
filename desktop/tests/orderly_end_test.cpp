// The program's ends wait for a libjack call in progress (its shared database stays locked for
// every JACK client of the user otherwise): a quit, and the signals a logout or a terminal sends,
// which still end the program by that signal.
#include "orderly_end.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "support/ending_child.hpp"

using test_support::end_during_library_call;

TEST(OrderlyEnd, EachEndWaitsForTheLibjackCallInProgress) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const auto ended = end_during_library_call({.set_up = [] { orvalune_app::end_on_signals(); }, .signal = signal});
    EXPECT_EQ(ended.said, "inside done") << strsignal(signal);
    ASSERT_TRUE(WIFSIGNALED(ended.status)) << strsignal(signal);
    EXPECT_EQ(WTERMSIG(ended.status), signal);
  }
  const auto quit = end_during_library_call({.end = [] { orvalune_app::end_process(4); }});
  EXPECT_EQ(quit.said, "inside done");
  ASSERT_TRUE(WIFEXITED(quit.status));
  EXPECT_EQ(WEXITSTATUS(quit.status), 4);
}
