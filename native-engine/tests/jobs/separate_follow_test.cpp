// Following the tool, with the scripted stand-in in its place and a clock that only the test moves.
#include "jobs/separate_follow.hpp"

#include <gtest/gtest.h>

#include "separation_rig.hpp"

namespace separate = native_engine::separate;
namespace child_process = native_engine::child_process;
using separation_test::FakeTool;
using separation_test::RecordingReporter;
using namespace std::chrono_literals;

namespace {

struct ToolRun {
  RecordingReporter reporter;
  std::chrono::steady_clock::time_point now{};
  separate::Pacer pacer{reporter, 1, [this] { return now; }};

  // Starts the stand-in as the job does and follows it to its end.
  separate::Followed follow(const std::function<bool()>& is_playing = [] { return false; }) {
    child_process::Options options;
    options.program = FakeTool::program();
    options.in = child_process::Stream::pipe;
    options.out = child_process::Stream::pipe;
    auto child = child_process::Child::start(options);
    EXPECT_TRUE(child) << child.error();
    auto input = child->take_stdin();
    auto followed = separate::follow_tool(*child, *input, std::move(*child->take_stdout()), pacer, is_playing);
    EXPECT_EQ(separation_test::children_named("fake-separation-tool"), 0) << "the tool has ended";
    return followed;
  }
};

// "stems" with their files and seconds, or the failure text, or "stopped".
std::string ending(const separate::Followed& followed) {
  if (const auto* stems = std::get_if<separate::SeparatedStems>(&followed)) {
    std::string said = "stems";
    for (const auto& [name, file] : stems->stems) said += " " + name + "=" + file;
    return said + " " + std::to_string(stems->seconds);
  }
  const auto& outcome = std::get<native_engine::jobs::JobOutcome>(followed);
  if (std::holds_alternative<native_engine::jobs::JobOutcome::Stopped>(outcome.kind)) return "stopped";
  if (const auto* failed = std::get_if<native_engine::jobs::JobOutcome::Failed>(&outcome.kind)) return failed->text;
  return "done";
}

const std::string done_line = R"(say {"phase":"done","seconds":2.5,"stems":{"vocals":"/o/vocals.flac"}})";

}  // namespace

TEST(FollowTool, TurnsStatusLinesIntoNotesAndProgressAndEndsByWhatTheToolDelivered) {
  const struct {
    std::string name;
    std::string script;
    std::vector<std::string> notes;
    std::vector<float> posts;
    std::string ending;
  } cases[] = {
      {"stages", "say {\"phase\":\"loading\",\"progress\":0.5}\nsay {\"phase\":\"separating\",\"progress\":0.5}\n"
                 "say {\"phase\":\"writing\",\"progress\":0.1}\nsay {\"phase\":\"tidying\"}\n" + done_line,
       {"Loading the model", "Separating · 50 %", "Writing the stems", "tidying"}, {10, 50, 90},
       "stems vocals=/o/vocals.flac 2.500000"},
      {"progress beyond 1", "say {\"phase\":\"separating\",\"progress\":1.7}\n" + done_line, {"Separating · 100 %"},
       {90}, "stems vocals=/o/vocals.flac 2.500000"},
      {"negative progress", "say {\"phase\":\"separating\",\"progress\":-0.5}\n" + done_line, {"Separating · 0 %"},
       {10}, "stems vocals=/o/vocals.flac 2.500000"},
      {"done without stems", "say {\"phase\":\"done\"}\nexit 0", {"done"}, {10},
       "the separation stopped unexpectedly (exit code 0)"},
      {"an unreadable line, then an exit", "say not json\nsay {\"stems\":{\"a\":\"b\"}}\nexit 5", {}, {},
       "the separation stopped unexpectedly (exit code 5)"},
      {"an error, then stems", "say {\"error\":\"the model does not load\"}\n" + done_line + "\nexit 1", {}, {},
       "stems vocals=/o/vocals.flac 2.500000"},
      {"two errors", "say {\"error\":\"first\"}\nsay {\"error\":\"second\",\"phase\":\"loading\"}\nexit 1", {}, {},
       "second"},
      {"done without seconds", "say {\"phase\":\"done\",\"stems\":{}}", {}, {}, "stems 0.000000"},
      {"death by a signal", "say {\"phase\":\"loading\"}\nkill", {"Loading the model"}, {10},
       "the separation stopped unexpectedly (exit code none)"},
  };
  for (const auto& c : cases) {
    FakeTool tool(c.script);
    ToolRun run;
    const auto followed = run.follow();
    EXPECT_EQ(ending(followed), c.ending) << c.name;
    EXPECT_EQ(run.reporter.notes, c.notes) << c.name;
    EXPECT_EQ(run.reporter.posts, c.posts) << c.name;
    const bool failed = !std::holds_alternative<separate::SeparatedStems>(followed);
    EXPECT_EQ(run.reporter.fails, failed ? std::vector<std::string>{c.ending} : std::vector<std::string>{}) << c.name;
    EXPECT_TRUE(tool.input_lines().empty()) << c.name << ": no control line while the transport stays still";
  }
}

TEST(FollowTool, PausesTheToolWhileTheTransportPlaysAndResumesItAfter) {
  FakeTool tool("wait pause\nwait resume\n" + done_line);
  ToolRun run;
  int asked = 0;
  const auto followed = run.follow([&] { return ++asked == 1; });  // playing at the first look only
  EXPECT_EQ(ending(followed), "stems vocals=/o/vocals.flac 2.500000");
  EXPECT_EQ(tool.input_lines(), (std::vector<std::string>{"pause", "resume"}));
  EXPECT_EQ(run.reporter.notes, (std::vector<std::string>{"Waiting while you play", "Separating"}));
  EXPECT_TRUE(run.reporter.posts.empty()) << "the notes come without progress";
}

TEST(FollowTool, ASilentToolHasItsLastValuePostedAgainEveryThirtySecondsUntilTheSiteSaysGone) {
  FakeTool tool("say {\"phase\":\"separating\",\"progress\":0.5}\nwait cancel\nexit 2");
  ToolRun run;
  std::vector<std::chrono::steady_clock::time_point> posted_at;
  run.reporter.answer = [&](float) {
    posted_at.push_back(run.now);
    return native_engine::jobs::Gone(posted_at.size() == 4);
  };
  // From the first post on, each look at the transport moves the clock on by 10 s.
  const auto followed = run.follow([&] {
    if (!posted_at.empty()) run.now += 10s;
    return false;
  });
  EXPECT_EQ(ending(followed), "stopped");
  EXPECT_EQ(run.reporter.posts, (std::vector<float>{50, 50, 50, 50}));
  for (std::size_t i = 1; i < posted_at.size(); ++i) EXPECT_GE(posted_at[i] - posted_at[i - 1], 30s) << i;
  EXPECT_EQ(tool.input_lines(), std::vector<std::string>{"cancel"});
  EXPECT_TRUE(run.reporter.fails.empty());
}

TEST(FollowTool, AGoneAnswerWhilePausedCancelsTheToolAndEndsStoppedWithoutAFailure) {
  FakeTool tool("say {\"phase\":\"loading\"}\nwait pause\nsay {\"phase\":\"separating\",\"progress\":0.5}\n"
                "wait cancel\nexit 2");
  ToolRun run;
  run.reporter.answer = [](float percent) { return native_engine::jobs::Gone(percent == 50); };
  const auto followed = run.follow([] { return true; });
  EXPECT_EQ(ending(followed), "stopped");
  EXPECT_EQ(tool.input_lines(), (std::vector<std::string>{"pause", "cancel"}));
  EXPECT_EQ(run.reporter.posts, (std::vector<float>{10, 50}));
  EXPECT_TRUE(run.reporter.fails.empty());
}
