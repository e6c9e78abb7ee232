// Runs an installed tool (ffmpeg, sox...) for tests and benchmarks that make their input files at
// run time: an argument vector, no shell; standard input and output go to /dev/null, standard error
// stays so that a failing tool explains itself in the log.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

// Empty when the tool ran and exited with code 0; otherwise what went wrong.
inline std::string run_tool(std::vector<std::string> argv) {
  std::string line;
  for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
  if (argv.empty() || !std::filesystem::exists(argv.front())) return "not installed: " + line;
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "cannot start (" + std::string(std::strerror(spawned)) + "): " + line;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed: " + line;
  return {};
}

}  // namespace test_support
