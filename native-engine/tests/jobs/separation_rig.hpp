// What the separation job's tests share: a reporter that records what a job tells it, the
// scripted stand-in for the tool (see fake_tool/), and the checks that a job left nothing behind
// (no child process of the tool, no temporary song or stems folder).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "jobs/reporter.hpp"
#include "support/scoped_env.hpp"

namespace separation_test {

namespace jobs = native_engine::jobs;

// Records every report in order; progress posts answer as `answer` says (not gone by default).
struct RecordingReporter final : jobs::JobReporter {
  std::vector<float> posts;
  std::vector<std::string> notes;
  std::vector<std::string> fails;
  std::function<jobs::Gone(float)> answer = [](float) { return jobs::Gone(false); };

  jobs::Gone progress(float percent) override {
    posts.push_back(percent);
    return answer(percent);
  }
  jobs::Done upload(const std::filesystem::path&, std::string_view) override { return {}; }
  jobs::Done upload_separated(std::string_view, const std::filesystem::path&) override { return {}; }
  jobs::Gone finish_separation(double) override { return false; }
  jobs::Done upload_stem(std::string_view, const std::filesystem::path&) override { return {}; }
  void note(std::string_view text) override { notes.emplace_back(text); }
  jobs::Gone finish() override { return false; }
  void fail(std::string_view text) override { fails.emplace_back(text); }
};

// The stand-in's script and the record of its standard input, for the scope (through the
// environment, which the tool inherits).
class FakeTool {
public:
  explicit FakeTool(const std::string& script)
      : script_env_("FAKE_TOOL_SCRIPT", folder_.write("script", script).string()),
        record_env_("FAKE_TOOL_STDIN", (folder_.path() / "stdin").string()) {}

  static std::filesystem::path program() { return ORVALUNE_FAKE_SEPARATION_TOOL; }

  // The lines the stand-in read from its standard input, in order.
  std::vector<std::string> input_lines() const {
    std::vector<std::string> lines;
    std::ifstream record(folder_.path() / "stdin");
    for (std::string line; std::getline(record, line);) lines.push_back(line);
    return lines;
  }

private:
  test_support::TempFolder folder_;
  test_support::ScopedEnv script_env_;
  test_support::ScopedEnv record_env_;
};

// How many children of this process (zombies too) run a program of this name (its first 15
// bytes, as the system keeps it).
inline int children_named(std::string name) {
  name = name.substr(0, 15);
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == name) ++found;
  }
  return found;
}

// The temporary songs and stems folders of this process that are still there.
inline std::vector<std::string> job_leftovers() {
  std::vector<std::string> left;
  const auto root = native_engine::paths::job_files_root();
  if (!root) return left;
  const auto mine = "orvalune-" + std::to_string(::getpid()) + "-";
  for (const auto& entry : std::filesystem::directory_iterator(*root)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(mine) && (name.ends_with("-stems") || name.find("-source.") != std::string::npos))
      left.push_back(name);
  }
  return left;
}

}  // namespace separation_test
