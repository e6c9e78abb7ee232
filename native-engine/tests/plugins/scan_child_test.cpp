/*
 * Runs scan_in_child against shell scripts that play the scanner program, and checks either the
 * plug-in list it reads or the exact failure text. The table tests swap the script between cases
 * and keep one bundle path. The later tests cover the process itself: its arguments, a failed
 * start, a helper left running and a scanner that never exits.
 */
#include "plugins/isolated/scan_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "fake_scanner.hpp"
#include "support/eventually.hpp"

namespace native_engine::plugins::isolated {
namespace {

using test_support::FakeScanner;

const std::string answer_line =
    R"([{"id":"clap:org.example.synth","name":"Synth","vendor":"Example","kind":"instrument","format":"clap"}])";
const PluginInfo answered{"clap:org.example.synth", "Synth", "Example", "instrument", "clap"};

// A bad exit outweighs the output: the second script prints a good answer, yet its exit 3 fails
// the scan. A scanner ended by a signal has no exit code, hence "none". In '[not json' the bracket
// is column 1, the n could still begin null, and the o at column 3 cannot.
TEST(ScanChild, EachWayAScannerFailsHasItsText) {
  struct Case {
    std::string script;
    std::string failure;
  };
  const Case cases[] = {
      {"exit 1", "it crashed the scanner (exit code: 1)"},
      {"echo '" + answer_line + "'; exit 3", "it crashed the scanner (exit code: 3)"},
      {"ulimit -c 0; kill -SEGV $$", "it crashed the scanner (exit code: none)"},
      {"exit 0", "the scanner said nothing"},
      {"echo 'loading...'; echo '  [indented]'", "the scanner said nothing"},
      {"printf '[\\377\\376]\\n'", "the scanner said nothing"},  // not UTF-8: no text at all
      {"echo '[not json'", "the scanner's answer was unreadable: expected ident at line 1 column 3"},
      {R"(echo '[{"id":"a","name":"n","kind":"effect","format":"clap"}]')",
       "the scanner's answer was unreadable: missing field `vendor`"},
      {"echo '[1]'", "the scanner's answer was unreadable: invalid type: integer `1`, expected struct PluginInfo"},
  };
  FakeScanner scanner("exit 0");
  const auto bundle = scanner.bundle("Example.clap");
  for (const auto& one : cases) {
    scanner.answer_with(one.script);
    auto found = scan_in_child("clap", bundle);
    ASSERT_FALSE(found) << one.script;
    EXPECT_EQ(found.error(), one.failure) << one.script;
  }
}

// Later lines that begin otherwise are passed over, so 'done' and the empty line do not hide the
// answer. When two lines qualify the last wins: '[]' followed by the full answer gives one
// plug-in.
TEST(ScanChild, TheAnswerIsTheLastLineThatBeginsWithABracket) {
  struct Case {
    std::string script;
    std::vector<PluginInfo> found;
  };
  const Case cases[] = {
      {"echo '[]'", {}},
      {"echo '" + answer_line + "'", {answered}},
      {"echo 'scanning'; echo '" + answer_line + "'; echo 'done'; echo", {answered}},
      {"echo '[]'; printf '" + answer_line + "\\r\\n'", {answered}},
      {"printf '" + answer_line + "'", {answered}},  // a last line without its end
      {"echo '" + answer_line + "' >&2; echo '[]'", {}},
  };
  FakeScanner scanner("exit 0");
  const auto bundle = scanner.bundle("Example.clap");
  for (const auto& one : cases) {
    scanner.answer_with(one.script);
    auto found = scan_in_child("clap", bundle);
    ASSERT_TRUE(found) << one.script << ": " << found.error();
    EXPECT_EQ(*found, one.found) << one.script;
  }
}

TEST(ScanChild, TheScannerIsGivenTheFormatAndTheBundle) {
  // The script writes its three arguments back as id, name and vendor. If the path were split at
  // its space, $3 would stop at "With" and the vendor check would fail.
  FakeScanner scanner(R"(printf '[{"id":"%s","name":"%s","vendor":"%s","kind":"effect","format":"vst3"}]\n' "$1" "$2" "$3")");
  const auto bundle = scanner.bundle("With space.vst3");
  auto found = scan_in_child("vst3", bundle);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().id, "--scan-bundle");
  EXPECT_EQ(found->front().name, "vst3");
  EXPECT_EQ(found->front().vendor, bundle.string());
}

TEST(ScanChild, AScannerThatCannotStartHasItsText) {
  FakeScanner scanner("exit 0");
  test_support::ScopedEnv missing("ORVALUNE_ENGINE_SCANNER", (scanner.folder().path() / "missing").string());
  auto found = scan_in_child("clap", scanner.bundle("Example.clap"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "could not start the scanner: No such file or directory");
}

// Whether the process runs (a zombie has ended).
bool running(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name in parentheses may itself hold parentheses, so the last one counts. The state
  // letter is two places on: in "1234 (sleep) S 1" the parenthesis is at 11 and the S at 13.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A helper process that the scanned plug-in left running holds the scanner's output open: the
// answer is read once the scanner has exited, and the helper ends with the scanner's group.
TEST(ScanChild, AHelperThatHoldsTheOutputOpenNeitherHangsTheScanNorOutlivesIt) {
  FakeScanner scanner("exit 0");
  const auto helper = scanner.folder().path() / "helper";
  // The background sleep inherits the scanner's output, which therefore does not reach its end
  // when the shell exits.
  scanner.answer_with("echo '" + answer_line + "'; sleep 300 & echo $! > '" + helper.string() + "'; exit 0");
  std::promise<std::expected<std::vector<PluginInfo>, std::string>> promised;
  auto answer = promised.get_future();
  std::thread scan([&] { promised.set_value(scan_in_child("clap", scanner.bundle("Helper.clap"))); });
  // Longer than the scan's own 30 s limit and shorter than the helper's 300 s, so a scan that
  // waits for the helper is caught here.
  const bool answered_in_time = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::string pid;
  std::ifstream(helper) >> pid;
  if (!answered_in_time && !pid.empty()) ::kill(std::stoi(pid), SIGKILL);  // lets the scan end
  // Joined before any ASSERT can return: destroying a thread that is still joinable ends the whole
  // test program.
  scan.join();
  ASSERT_TRUE(answered_in_time) << "the scan waited for the helper";
  auto found = answer.get();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::vector<PluginInfo>{answered});
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(test_support::eventually([&] { return !running(pid); })) << "the helper still runs";
}

// Takes the whole time limit (30 s) by nature.
TEST(ScanChild, AScannerThatHangsIsKilledAtTheTimeLimit) {
  // An answer already printed does not count while the scanner runs on. With exec, sleep takes
  // over the shell's own process instead of becoming its child.
  FakeScanner scanner("echo '[]'; exec sleep 600");
  auto found = scan_in_child("clap", scanner.bundle("Hangs.clap"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "it did not answer within 30 s");
}

}  // namespace
}  // namespace native_engine::plugins::isolated
