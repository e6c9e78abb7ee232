// Programs started by tests, through the engine's own child-process layer. `spawn_program` is the
// one way tests start a process (no shell); `ChildProcess` is a program whose standard output and
// error are kept in files, ended by its process id when the object goes.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.hpp"

extern char** environ;

namespace test_support {

using native_engine::child_process::Child;

// Where a started program's standard streams go: a file path each ("/dev/null" to drop it), or
// empty to share the test's own.
struct Streams {
  std::string in, out, err;
};

// A program name as the shell finds it: a name without a slash is looked up on PATH; one that is
// found nowhere is kept, and its start then fails with the system's text.
inline std::filesystem::path on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/usr/bin:/bin";
  while (true) {
    const auto end = folders.find(':');
    const std::filesystem::path candidate = std::filesystem::path(folders.substr(0, end)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string_view::npos) return name;
    folders.remove_prefix(end + 1);
  }
}

// Starts `argv` (argv[0] looked up on PATH when it holds no slash) with the test's environment, in
// which `env` replaces or adds entries, in the test's process group or (`Group::own`) one of its
// own; the started child, or the system's text when it cannot start.
inline std::expected<Child, std::string> spawn_program(
    std::vector<std::string> argv, const std::map<std::string, std::string>& env = {}, const Streams& streams = {},
    native_engine::child_process::Group group = native_engine::child_process::Group::shared) {
  if (argv.empty()) return std::unexpected(std::string("no program to start"));
  namespace cp = native_engine::child_process;
  cp::Options options;
  options.program = on_path(argv.front());
  options.args.assign(argv.begin() + 1, argv.end());
  const auto stream = [](const std::string& file) { return file.empty() ? cp::Stream::inherit : cp::Stream::file; };
  options.in = stream(streams.in);
  options.out = stream(streams.out);
  options.err = stream(streams.err);
  options.files = {.in = streams.in, .out = streams.out, .err = streams.err};
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) entries.push_back(std::move(entry));
  }
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  options.environment = std::move(entries);
  options.group = group;
  return Child::start(options);
}

// Asks the child to end (SIGTERM) and waits for it.
inline void end_program(Child& child) {
  if (auto ended = child.try_wait(); ended && *ended) return;
  ::kill(child.id(), SIGTERM);
  (void)child.wait();
}

// For a failure message about a program that still runs: each of its threads' name and the kernel
// call it waits in and, where gdb is installed, every thread's stack.
inline std::string stacks_of(pid_t pid) {
  std::string stacks;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream comm(task.path() / "comm"), wchan(task.path() / "wchan");
    std::string name, waits;
    std::getline(comm, name);
    std::getline(wchan, waits);
    stacks += task.path().filename().string() + " " + name + ": " + waits + "\n";
  }
  const auto gdb = on_path("gdb");
  if (!std::filesystem::exists(gdb)) return stacks;
  const auto file = std::filesystem::temp_directory_path() / ("stacks-" + std::to_string(pid) + ".txt");
  auto debugger = spawn_program({gdb.string(), "-batch", "-p", std::to_string(pid), "-ex", "thread apply all bt 25"}, {},
                                {.in = {}, .out = file.string(), .err = "/dev/null"});
  if (!debugger) return stacks;
  if (const auto ended = debugger->wait_for(std::chrono::seconds(30)); !ended || !*ended) {
    (void)debugger->kill();
    (void)debugger->wait();
  }
  std::ifstream in(file);
  stacks.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::filesystem::remove(file, error);
  return stacks;
}

class ChildProcess {
public:
  ChildProcess(const std::string& program, const std::map<std::string, std::string>& env,
               const std::filesystem::path& folder, const std::string& name)
      : out_(folder / (name + ".out")), err_(folder / (name + ".err")) {
    if (auto started = spawn_program({program}, env, {.in = {}, .out = out_.string(), .err = err_.string()}))
      child_.emplace(std::move(*started));
  }
  ~ChildProcess() {
    if (running()) {
      (void)child_->kill();
      (void)child_->wait();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return child_.has_value(); }
  pid_t pid() const { return child_ ? child_->id() : -1; }

  // True while the process runs (it has not exited and was not reaped).
  bool running() {
    if (!child_) return false;
    const auto ended = child_->try_wait();
    return ended && !*ended;
  }
  // Waits up to the deadline for the exit; its exit code, or none when it did not exit normally.
  std::optional<int> wait_for_exit(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    if (!child_) return std::nullopt;
    const auto ended = child_->wait_for(deadline);
    if (!ended || !*ended) return std::nullopt;
    return (*ended)->code;
  }
  // Ends the process by its id and reaps it.
  void end() {
    if (child_) end_program(*child_);
  }

  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }
  // For a failure message: whether and how the process ended, then what it printed.
  std::string account() {
    std::string ended = "it still runs";
    if (!child_) ended = "it never started";
    else if (auto exit = child_->try_wait(); !exit) ended = "its state is unknown: " + exit.error();
    else if (*exit && (*exit)->signal != 0) ended = "a signal ended it: " + std::to_string((*exit)->signal);
    else if (*exit) ended = "it exited with code " + std::to_string((*exit)->code.value_or(-1));
    std::string account = ended + "\n--- standard output:\n" + out() + "\n--- standard error:\n" + err();
    if (ended == "it still runs") account += "\n--- where its threads wait:\n" + stacks_of(child_->id());
    return account;
  }

private:
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::filesystem::path out_, err_;
  std::optional<Child> child_;
};

// A shell script for `sh -c`, given "watcher", the parent's process id and a server program with
// its arguments: it runs the program until the parent process has gone or the watcher is told to end (SIGTERM), and then
// ends it: a server that does not end within 5 s of being asked (jackd can hang in its own
// shutdown) is killed, so none outlives the test.
inline constexpr const char* server_watcher = R"sh(
parent=$1; shift
"$@" & server=$!
end() {
  kill $server 2>/dev/null
  (sleep 5; kill -9 $server 2>/dev/null) & killer=$!
  wait $server
  kill $killer 2>/dev/null
  exit 0
}
trap end TERM
while kill -0 "$parent" 2>/dev/null && kill -0 $server 2>/dev/null; do sleep 0.1; done
end
)sh";

}  // namespace test_support
