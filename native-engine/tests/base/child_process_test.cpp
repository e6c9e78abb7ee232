/*
 * Runs real system programs through Child::start and checks what comes back: pipe contents, files,
 * exit codes, signals and error texts. A start yields either a child or the system's text. From a
 * child the tests take the pipe ends they need, read or write them, and wait, which reaps the
 * process and keeps its exit for later calls. They rely on /bin/sh and on Linux's /proc.
 */
#include "base/child_process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace native_engine::child_process {
namespace {

// Reads in binary so no byte is translated. A file that cannot be opened gives an empty string, so
// a missing output shows up as a failed comparison and not as an exception.
std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::expected<Child, std::string> start_shell(std::string script, Stream out = Stream::pipe,
                                              Group group = Group::shared) {
  return Child::start({.program = "/bin/sh", .args = {"-c", std::move(script)}, .out = out, .group = group});
}

TEST(ChildProcess, LinesThroughPipesComeBackInOrder) {
  auto child = Child::start({.program = "/bin/cat", .args = {}, .in = Stream::pipe, .out = Stream::pipe});
  ASSERT_TRUE(child) << child.error();
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(child->take_stdin()) << "a pipe is handed out once";
  EXPECT_FALSE(child->take_stderr()) << "stderr was not asked as a pipe";
  ASSERT_TRUE(in->write_all("first\nsecond\r\n\nlast without end"));
  // cat ends only when its input does. Without this close the loop below would block once the
  // three finished lines were read, since the last piece has no newline to complete it.
  in->close();
  std::vector<std::string> lines;
  while (auto line = out->read_line()) lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "", "last without end"}));
  auto exit = child->wait();
  ASSERT_TRUE(exit) << exit.error();
  EXPECT_TRUE(exit->success());
}

TEST(ChildProcess, ReadAllTakesWhatTheLinesLeft) {
  // The doubled backslashes leave the escapes to the shell's printf, which turns them into
  // newlines and a zero byte.
  auto child = start_shell("printf 'head\\nbody\\0with a zero\\n'");
  ASSERT_TRUE(child) << child.error();
  auto out = child->take_stdout();
  EXPECT_EQ(out->read_line(), "head");
  auto rest = out->read_all();
  ASSERT_TRUE(rest) << rest.error();
  // The length is given because a string built from the literal alone would stop at the zero byte:
  // 4 for body, 1 for the zero, 11 for the text and 1 for the newline make 17.
  EXPECT_EQ(*rest, std::string("body\0with a zero\n", 17));
  EXPECT_EQ(out->read_line(), std::nullopt);
}

TEST(ChildProcess, ExitIsACodeOrNoneForADeathBySignal) {
  struct Case {
    std::string script;
    std::optional<int> code;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -KILL $$", std::nullopt, SIGKILL},
      {"ulimit -c 0; kill -SEGV $$", std::nullopt, SIGSEGV},
  };
  for (const auto& one : cases) {
    auto child = start_shell(one.script, Stream::null);
    ASSERT_TRUE(child) << child.error();
    auto exit = child->wait();
    ASSERT_TRUE(exit) << exit.error();
    EXPECT_EQ(exit->code, one.code) << one.script;
    EXPECT_EQ(exit->signal, one.signal) << one.script;
    // An empty code never equals 0, so a death by signal counts as no success.
    EXPECT_EQ(exit->success(), one.code == 0) << one.script;
    auto again = child->try_wait();
    ASSERT_TRUE(again && *again) << "a reaped child keeps its exit";
    EXPECT_EQ((*again)->code, one.code);
  }
}

// The largest signed 32-bit value, 2147483647, is still shown in decimal; 0xC0000005, which has
// the top bit set, is shown in hexadecimal.
TEST(ChildProcess, ExitCodeText) {
  const std::pair<std::optional<std::uint32_t>, std::string> cases[] = {
      {std::nullopt, "exit code: none"},
      {0, "exit code: 0"},
      {1, "exit code: 1"},
      {0x7fffffffu, "exit code: 2147483647"},
      {0xC0000005u, "exit code: 0xc0000005"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(exit_code_text(code), text);
}

TEST(ChildProcess, AProgramThatCannotStartGivesTheSystemsText) {
  test_support::TempFolder folder;
  const auto plain_file = folder.write("not-a-program", "text");
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {folder.path() / "missing", "No such file or directory"},
      {plain_file, "Permission denied"},
      {"sh", "No such file or directory"},  // no search on PATH
  };
  for (const auto& [program, text] : cases) {
    auto child = Child::start({.program = program, .args = {}, .out = Stream::pipe});
    ASSERT_FALSE(child) << program;
    EXPECT_EQ(child.error(), text) << program;
  }
}

TEST(ChildProcess, StandardErrorAsAPipeAndTheOthersConnectedToNothing) {
  // The null input ends at once, so read leaves the variable empty and the shell prints just the
  // prefix. The word sent to standard output is discarded.
  auto child = Child::start({.program = "/bin/sh",
                             .args = {"-c", "read line; echo \"in:$line\" >&2; echo out"},
                             .in = Stream::null,
                             .out = Stream::null,
                             .err = Stream::pipe});
  ASSERT_TRUE(child) << child.error();
  auto err = child->take_stderr();
  ASSERT_TRUE(err);
  EXPECT_FALSE(child->take_stdout());
  EXPECT_EQ(err->read_all().value_or("?"), "in:\n");
  EXPECT_EQ(child->wait()->code, 0);
}

// Standard input read from a file, output and error written to files (an old content replaced, a
// missing file made with mode 0600), and an environment of the caller's own in place of the
// engine's.
TEST(ChildProcess, StreamsToFilesAndAnEnvironmentOfItsOwn) {
  test_support::TempFolder folder;
  const auto input = folder.write("input", "from the file\n");
  // Longer than the 14 bytes that replace it, so an output file opened without truncation would
  // keep a tail of the old text.
  const auto output = folder.write("output", "an older and much longer content than what comes\n");
  const auto errors = folder.path() / "errors";
  test_support::ScopedEnv engine_own("ORVALUNE_CHILD_SEES", "the engine's");
  auto child = Child::start({.program = "/bin/sh",
                             .args = {"-c", "read line; echo \"$line\"; echo \"${ORVALUNE_CHILD_SEES-unset}:$ONLY\" >&2"},
                             .in = Stream::file,
                             .out = Stream::file,
                             .err = Stream::file,
                             .files = {.in = input, .out = output, .err = errors},
                             .environment = std::vector<std::string>{"ONLY=this one"}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->take_stdout()) << "a file is no pipe";
  // The files are complete only once the shell has ended, so the wait comes before they are read.
  EXPECT_EQ(child->wait()->code, 0);
  EXPECT_EQ(contents(output), "from the file\n");
  EXPECT_EQ(contents(errors), "unset:this one\n");
  EXPECT_EQ(std::filesystem::status(errors).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Without an environment of its own the child has the engine's; a file that cannot be opened
  // fails the start with the system's text.
  auto inherits = Child::start({.program = "/bin/sh",
                                .args = {"-c", "echo \"$ORVALUNE_CHILD_SEES\""},
                                .out = Stream::file,
                                .files = {.out = output}});
  ASSERT_TRUE(inherits) << inherits.error();
  EXPECT_EQ(inherits->wait()->code, 0);
  EXPECT_EQ(contents(output), "the engine's\n");
  auto missing = Child::start({.program = "/bin/cat", .args = {}, .in = Stream::file,
                               .files = {.in = folder.path() / "missing"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ChildProcess, WaitForGivesUpAtItsLimitAndKillEndsTheChild) {
  auto child = Child::start({.program = "/bin/sleep", .args = {"600"}});
  ASSERT_TRUE(child) << child.error();
  // An expired limit is no error: the result holds an empty optional and the child goes on
  // running.
  auto early = child->wait_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(early) << early.error();
  EXPECT_FALSE(*early);
  ASSERT_TRUE(child->kill());
  auto ended = child->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, std::nullopt);
  EXPECT_EQ((*ended)->signal, SIGKILL);
  // Once a child is reaped, its process id may pass to another process, so a later kill must send
  // no signal and still report success.
  EXPECT_TRUE(child->kill()) << "killing a reaped child does nothing";
}

// The shell starts a grandchild that holds the output pipe. The pipe reaches its end only when
// every holder is gone, so it shows whether the kill reached the grandchild too.
TEST(ChildProcess, KillEndsTheWholeGroupOfAChildThatLeadsOne) {
  auto child = start_shell("sleep 600 & echo started; wait", Stream::pipe, Group::own);
  ASSERT_TRUE(child) << child.error();
  auto out = child->take_stdout();
  // This line is printed after the shell has forked sleep, so reading it makes sure the grandchild
  // exists before the kill.
  ASSERT_EQ(out->read_line(), "started");
  EXPECT_EQ(::getpgid(child->id()), child->id());
  ASSERT_TRUE(child->kill());
  // poll reports a hangup without being asked, so it returns 1 when the last writer is gone. The
  // limit of 60 seconds lies well below the 600 of sleep, so a surviving grandchild cannot end by
  // itself in time to hide a failure.
  pollfd ready{.fd = out->fd(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the grandchild still holds the pipe";
  EXPECT_EQ(out->read_all().value_or("?"), "");
  EXPECT_EQ(child->wait()->signal, SIGKILL);
}

TEST(ChildProcess, AChildInheritsNoDescriptorsAndTheDefaultSigpipe) {
  // An ignored signal stays ignored across exec, so the child would inherit this unless the start
  // restores the default.
  ignore_sigpipe();
  // A descriptor the engine left inheritable must still not reach the child.
  const int open_file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(open_file, 0);
  auto child = start_shell("ls /proc/self/fd; grep SigIgn /proc/self/status");
  ::close(open_file);
  ASSERT_TRUE(child) << child.error();
  auto out = child->take_stdout();
  std::vector<std::string> descriptors;
  std::optional<std::string> ignored;
  while (auto line = out->read_line()) {
    if (line->starts_with("SigIgn:")) ignored = line->substr(line->find_first_not_of(" \t", 7));
    else descriptors.push_back(*line);
  }
  // ls sees 0 to 2 and the folder it lists.
  EXPECT_EQ(descriptors.size(), 4u) << testing::PrintToString(descriptors);
  ASSERT_TRUE(ignored);
  // The mask is hexadecimal, with signal n at bit n - 1: on Linux SIGPIPE is 13, so its bit is 12,
  // or 0x1000.
  const unsigned long long mask = std::stoull(*ignored, nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << *ignored;
  EXPECT_EQ(child->wait()->code, 0);
}

TEST(ChildProcess, WritingToAChildThatStoppedReadingFailsInsteadOfEndingTheEngine) {
  ignore_sigpipe();
  auto child = Child::start({.program = "/bin/true", .args = {}, .in = Stream::pipe});
  ASSERT_TRUE(child) << child.error();
  auto in = child->take_stdin();
  // Waiting first makes the failure certain: with the child gone it no longer holds the read end,
  // so the write cannot just fill the pipe's buffer and succeed.
  ASSERT_TRUE(child->wait());
  auto wrote = in->write_all(std::string(1 << 16, 'x'));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), "Broken pipe");
}

}  // namespace
}  // namespace native_engine::child_process
