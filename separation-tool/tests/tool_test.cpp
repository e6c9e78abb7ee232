// orvalune-ml itself, started through the child-process layer with the tiny models and the real
// runtime: its job line, status lines, control lines, files and exit codes.
#include <poll.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audio.hpp"
#include "base/child_process.hpp"
#include "ml_fixtures.hpp"

namespace child_process = native_engine::child_process;
namespace fs = std::filesystem;

namespace {

// One run of the tool with pipes on its standard input and output (its standard error is the
// test's, so that a sanitizer report shows in the log).
class ToolRun {
public:
  // The members are initialised in their declared order, so child_ is running before its pipes are
  // taken. Both dereferences rely on start() having asked for a pipe on standard input and
  // standard output.
  ToolRun() : child_(start()), in_(*child_.take_stdin()), out_(*child_.take_stdout()) {}

  // ASSERT_TRUE returns from send() alone: a failed write marks the test as failed, but the test
  // body carries on.
  void send(std::string_view text) { ASSERT_TRUE(in_.write_all(text)); }
  void close_input() { in_.close(); }
  void close_output() { out_.close(); }
  std::optional<std::string> line() { return out_.read_line(); }
  // Every line until the tool closes its output.
  std::vector<std::string> rest() {
    // Blocks until the tool closes its output, so a test that has paused the tool must resume or
    // cancel it first.
    std::vector<std::string> lines;
    while (auto next = out_.read_line()) lines.push_back(*next);
    return lines;
  }
  // True when no output arrives within the time (the tool holds still).
  bool quiet_for(std::chrono::milliseconds time) {
    // poll() returns 0 only when the time runs out. A closed output also wakes it, so a tool that
    // has exited does not pass for one that holds still.
    pollfd ready{out_.fd(), POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(time.count())) == 0;
  }
  std::optional<int> exit_code() {
    // A failed wait and a tool still running after 120 seconds both give nullopt, which equals no
    // number, so a comparison with an expected code fails in either case.
    auto exit = child_.wait_for(std::chrono::seconds(120));
    if (!exit || !*exit) return std::nullopt;
    return (*exit)->code;
  }

private:
  static child_process::Child start() {
    child_process::Options options{.program = ORVALUNE_ML_PROGRAM,
                                   .args = {},
                                   .in = child_process::Stream::pipe,
                                   .out = child_process::Stream::pipe,
                                   .err = child_process::Stream::inherit};
    auto child = child_process::Child::start(options);
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
  }
  // Must stay ahead of in_ and out_, which are taken from it during construction. Destruction runs
  // the other way, so both pipes go before the child.
  child_process::Child child_;
  child_process::Pipe in_, out_;
};

// A folder with a one-second song and an output folder for the stems.
struct Workspace {
  test_support::TempFolder folder;
  // 44100 frames are the one second that the done line reports as "seconds":1.0.
  orvalune_ml::audio::Stereo song = ml_test::noise_song(44100, 9);
  fs::path song_path = folder.path() / "song.flac";
  // Two levels that are not created here, so a run that writes stems has to make both, and a
  // cancelled run can be checked for having made neither.
  fs::path out = folder.path() / "stems" / "deeper";
  Workspace() { EXPECT_TRUE(orvalune_ml::audio::write_flac(song_path.string(), song)); }

  // The job line in the engine's object form, with `more` members added.
  std::string job(const std::string& model, const std::string& more = "", const std::string& models = "") const {
    // Texts are pasted in without JSON escaping, so names and paths must hold no quotes or
    // backslashes. `more` has to start with its own comma, as in ,"stems":["bass"]. The closing
    // newline ends the job line, so control lines can be appended directly.
    return R"({"model":")" + model + R"(","input":")" + song_path.string() + R"(","outputDir":")" + out.string() +
           R"(","modelsDir":")" + (models.empty() ? ml_test::model_folder().string() : models) + R"(","runtime":")" +
           ml_test::runtime_library() + "\"" + more + "}\n";
  }
  std::string stem_file(const std::string& stem) const { return (out / (stem + ".flac")).string(); }
};

// Progress is passed as text because whole lines are compared: "0.0" and "0" would differ.
// phase("writing", "0.25") gives {"phase":"writing","progress":0.25}.
std::string phase(const std::string& name, const std::string& progress) {
  return R"({"phase":")" + name + R"(","progress":)" + progress + "}";
}

const std::string kLoading = phase("loading", "0.0");

}  // namespace

TEST(Tool, JobsThatCannotRunAreRefusedBeforeTheLoadingLine) {
  const Workspace space;
  struct Case {
    std::string input, error;
  };
  // The columns count within the job line: in the trailing characters case the object ends at
  // column 20 and the stray x stands at 22. The last two cases are well-formed jobs refused for
  // their content: model names are case-sensitive, and one unknown stem refuses the job even
  // beside a valid one.
  const std::vector<Case> cases{
      {"", "no job on stdin"},
      {"\xff\xfe{}\n", "the job is unreadable: stream did not contain valid UTF-8"},
      {"[\"htdemucs\",\"x\"]\r\n", "the job is unreadable: invalid length 2, expected struct Job with 8 elements at line 1 column 16"},
      {"{\"model\":\"a\",\"model\":\"b\"}\n", "the job is unreadable: duplicate field `model` at line 1 column 25"},
      {"{\"model\":\"htdemucs\"} x\n", "the job is unreadable: trailing characters at line 1 column 22"},
      {space.job("Htdemucs"), "unknown model Htdemucs"},
      {space.job("htdemucs", R"(,"stems":["drums","guitar"])"), "htdemucs gives no guitar stem"},
  };
  for (const auto& c : cases) {
    ToolRun tool;
    tool.send(c.input);
    // The empty case needs this: without the end of input the tool would have no sign that no job
    // is coming.
    tool.close_input();
    // Comparing the whole output with a single line also proves that no loading line came first.
    EXPECT_EQ(tool.rest(), std::vector<std::string>{"{\"error\":\"" + c.error + "\"}"}) << c.input;
    EXPECT_EQ(tool.exit_code(), 1);
  }
}

TEST(Tool, WritesTheAskedStemsWithTheirStatusLines) {
  struct Case {
    std::string model, more, control;
    std::vector<std::string> writing;  // the progress of each writing line
    std::vector<std::string> files;    // the done line's stems, in ascending order
  };
  const std::vector<Case> cases{
      // Every stem; extra keys skipped; ignored control lines ("PAUSE", "Pause", a lone "resume").
      {"htdemucs", R"(,"stems":[],"threads":0,"accelerator":"System","extra":[1])", "PAUSE\nPause\nresume\n",
       {"0.0", "0.25", "0.5", "0.75"}, {"bass", "drums", "other", "vocals"}},
      // A stem asked twice is written twice and listed once; "system" runs on the processor here.
      {"mel_roformer", R"(,"stems":["vocals","vocals"],"accelerator":"system")", "", {"0.0", "0.5"}, {"vocals"}},
  };
  for (const auto& c : cases) {
    const Workspace space;
    ToolRun tool;
    tool.send(space.job(c.model, c.more) + c.control);
    // Each writing line carries the share of stems already written: four stems give 0.0, 0.25, 0.5
    // and 0.75, while two requests for vocals give 0.0 and 0.5.
    std::vector<std::string> expected{kLoading, phase("separating", "0.0"), phase("separating", "1.0")};
    for (const auto& progress : c.writing) expected.push_back(phase("writing", progress));
    std::string stems;
    for (const auto& stem : c.files) stems += (stems.empty() ? "" : ",") + ("\"" + stem + "\":\"" + space.stem_file(stem) + "\"");
    expected.push_back(R"({"phase":"done","seconds":1.0,"stems":{)" + stems + "}}");
    EXPECT_EQ(tool.rest(), expected) << c.model;
    EXPECT_EQ(tool.exit_code(), 0);
    for (const auto& stem : c.files) EXPECT_TRUE(fs::exists(space.stem_file(stem))) << stem;
  }
}

TEST(Tool, StemFilesHoldTheSeparatedSound) {
  const Workspace space;
  ToolRun tool;
  // The input stays open here, so the run must finish by itself without waiting for its end.
  tool.send(space.job("htdemucs", R"(,"stems":["bass"])"));
  (void)tool.rest();
  ASSERT_EQ(tool.exit_code(), 0);
  auto bass = orvalune_ml::audio::read(space.stem_file("bass"));
  ASSERT_TRUE(bass) << bass.error();
  // Stops the test on a length mismatch, since the loop below reads up to index 44099.
  ASSERT_EQ(bass->frames(), space.song.frames());
  // The tiny model's bass is a quarter of the input. The first, middle and last frames are
  // sampled, so a shift or a badly handled edge would show.
  for (std::size_t i : {0u, 22050u, 44099u}) EXPECT_NEAR(bass->left[i], space.song.left[i] / 4, 1e-5f) << i;
}

TEST(Tool, PauseHoldsTheRunUntilResume) {
  const Workspace space;
  ToolRun tool;
  // Sent with the job line: the control thread finds it buffered behind the job.
  tool.send(space.job("mel_roformer") + " \tpause \r\n");
  EXPECT_EQ(tool.line(), kLoading);
  EXPECT_TRUE(tool.quiet_for(std::chrono::milliseconds(1500)));
  tool.send("resume\n");
  const auto lines = tool.rest();
  ASSERT_FALSE(lines.empty());
  // The first line after the resume is the start of separation, so the pause took hold between
  // loading and separating.
  EXPECT_EQ(lines.front(), phase("separating", "0.0"));
  // rfind with position 0 tests for a prefix; the rest of the done line holds paths and is not
  // compared here.
  EXPECT_EQ(lines.back().rfind(R"({"phase":"done")", 0), 0u) << lines.back();
  EXPECT_EQ(tool.exit_code(), 0);
}

TEST(Tool, CancelOrTheEndOfInputStopsTheRunWithCode2AndNoFurtherLine) {
  // The paused pass ends the run with a cancel line, the other by closing the input with no
  // control line at all.
  for (bool paused : {true, false}) {
    const Workspace space;
    ToolRun tool;
    tool.send(space.job("htdemucs") + (paused ? "pause\n" : ""));
    EXPECT_EQ(tool.line(), kLoading);
    if (paused) {
      EXPECT_TRUE(tool.quiet_for(std::chrono::milliseconds(500)));
      tool.send("cancel\n");
    } else {
      tool.close_input();
    }
    // An empty list rules out an error line as well as a done line. Reading to the end also means
    // the output folder is checked after the tool has stopped writing lines.
    EXPECT_EQ(tool.rest(), std::vector<std::string>{}) << (paused ? "cancel while paused" : "input closed");
    EXPECT_EQ(tool.exit_code(), 2);
    EXPECT_FALSE(fs::exists(space.out));
  }
}

TEST(Tool, AReaderThatWentAwayDoesNotStopTheRun) {
  const Workspace space;
  ToolRun tool;
  // Closed before the job is sent, so even the loading line meets a pipe without a reader. On
  // POSIX such a write raises SIGPIPE, which ends a process by default, so the tool has to survive
  // it.
  tool.close_output();
  tool.send(space.job("mel_roformer"));
  // With no output to read, waiting for the exit is what ensures the files are complete before
  // they are looked for.
  EXPECT_EQ(tool.exit_code(), 0);
  EXPECT_TRUE(fs::exists(space.stem_file("vocals")));
  EXPECT_TRUE(fs::exists(space.stem_file("instrumental")));
}

TEST(Tool, FailuresAfterTheLoadingLineGiveTheirTextsAndCode1) {
  const Workspace space;
  const test_support::TempFolder empty;
  const std::string model = (empty.path() / "htdemucs_6s.onnx").string();
  const std::string missing = (empty.path() / "missing.wav").string();
  // A path below a regular file, where no folder can be created.
  const std::string under_file = (space.song_path / "stems").string();
  // Replaces the first occurrence in a copy of the job. `from` must occur in it, otherwise
  // replace() throws on the npos position.
  auto with = [&](std::string job, const std::string& from, const std::string& to) {
    return job.replace(job.find(from), from.size(), to);
  };
  struct Case {
    std::string job, begins, ends;
  };
  const std::vector<Case> cases{
      {space.job("htdemucs_6s", "", empty.path().string()), "the model does not load (" + model + "): ",
       " — not enough memory on this computer? Run it on the server instead."},
      {with(space.job("htdemucs"), ml_test::runtime_library(), missing), "ONNX Runtime does not load: ", ""},
      {with(space.job("htdemucs"), space.song_path.string(), missing), "cannot open " + missing + ": ", ""},
      {with(space.job("mel_roformer"), space.out.string(), under_file), "cannot write to " + under_file + ": ", ""},
  };
  for (const auto& c : cases) {
    ToolRun tool;
    tool.send(c.job);
    auto lines = tool.rest();
    // At least the loading line and the error line; status lines between them are allowed and not
    // compared.
    ASSERT_GE(lines.size(), 2u) << c.job;
    EXPECT_EQ(lines.front(), kLoading);
    const auto& error = lines.back();
    // Only the fixed start and end are compared, as the text between them comes from the failing
    // call. An empty c.ends still requires the closing quote and brace.
    const std::string begins = "{\"error\":\"" + c.begins, ends = c.ends + "\"}";
    EXPECT_EQ(error.rfind(begins, 0), 0u) << error;
    // Keeps the two parts from overlapping and the subtraction below from wrapping around on a
    // short line.
    ASSERT_GE(error.size(), begins.size() + ends.size()) << error;
    EXPECT_EQ(error.substr(error.size() - ends.size()), ends) << error;
    EXPECT_EQ(tool.exit_code(), 1);
  }
}
