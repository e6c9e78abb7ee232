// Runs an installed tool (ffmpeg, sox...) for tests and benchmarks that make their input files at
// run time: an argument vector, no shell; standard input and output go to /dev/null, standard error
// stays so that a failing tool explains itself in the log.
#pragma once

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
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
  const pid_t pid = spawn_program(std::move(argv), {}, {.in = "/dev/null", .out = "/dev/null", .err = {}});
  if (pid < 0) return "cannot start (" + std::string(std::strerror(errno)) + "): " + line;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed: " + line;
  return {};
}

}  // namespace test_support
