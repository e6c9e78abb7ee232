// Runs an installed tool (ffmpeg, sox...) for tests and benchmarks that make their input files at
// run time: an argument vector, no shell; standard input and output go to /dev/null, standard error
// stays so that a failing tool explains itself in the log.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace test_support {

// Empty when the tool ran and exited with code 0; otherwise what went wrong.
inline std::string run_tool(std::vector<std::string> argv) {
  std::string line;
  for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
  if (argv.empty() || !std::filesystem::exists(argv.front())) return "not installed: " + line;
  auto child = spawn_program(std::move(argv), {}, {.in = "/dev/null", .out = "/dev/null", .err = {}});
  if (!child) return "cannot start (" + child.error() + "): " + line;
  const auto exit = child->wait();
  if (!exit || !exit->success()) return "failed: " + line;
  return {};
}

}  // namespace test_support
