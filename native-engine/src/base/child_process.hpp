// child_process: the one way the engine starts other programs (the plug-in scan child, the
// separation tool, the headless browser, the video encoder). A program is started with
// `posix_spawn` from an argument vector, never through a shell; each of its standard streams is
// the engine's own, connected to nothing, a pipe whose other end the caller holds, or a file. On
// request the child leads a process group of its own, so that it and whatever it starts end
// together, and it runs in an environment of the caller's instead of the engine's.
//
// Threads: any. A `Child` and each `Pipe` belong to one thread at a time; a pipe may be handed to
// a reading thread of its own. Starting, waiting and reading block and allocate.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace native_engine::child_process {

// What one standard stream of the child is.
enum class Stream : std::uint8_t {
  inherit,  // the engine's own stream
  null,     // /dev/null
  pipe,     // a pipe; the parent's end is taken with `Child::take_stdin` / `take_stdout` / ...
  file,     // the file that `Options::files` names for it: read by standard input; standard output
            // and error replace what it held, and create it with mode 0600 when it is missing
};

enum class Group : std::uint8_t {
  shared,  // the child stays in the engine's process group
  own,     // the child leads a new group; `Child::kill` then ends the whole group
};

struct Options {
  std::filesystem::path program;  // run as given: no search on PATH
  std::vector<std::string> args;  // the arguments after the program's own name
  Stream in = Stream::null;
  Stream out = Stream::null;
  Stream err = Stream::null;
  Group group = Group::shared;
  // The files of the streams started as `Stream::file`.
  struct Files {
    std::filesystem::path in{}, out{}, err{};
  } files{};
  // The child's whole environment as "NAME=value" entries; none: the engine's own.
  std::optional<std::vector<std::string>> environment{};
};

// How a child ended: its exit code, or none when a signal ended it.
struct Exit {
  std::optional<int> code;
  int signal = 0;  // the signal that ended it; 0 when it exited
  bool success() const noexcept { return code == 0; }
};

// "exit code: {}" with the code in decimal (in hexadecimal with "0x" when its top bit is set), or
// "exit code: none" when there is no code.
std::string exit_code_text(std::optional<std::uint32_t> code);

// The parent's end of one pipe to a child. Closed when destroyed. Reads and writes block; a write
// to a pipe whose reader has gone fails with the system's text (SIGPIPE is ignored).
class Pipe {
public:
  explicit Pipe(int fd) noexcept : fd_(fd) {}
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  // The next line without its "\n" (and a "\r" before it); none at the end of the stream. A last
  // line without "\n" is still a line. A read error counts as the end.
  std::optional<std::string> read_line();
  // Everything up to the end of the stream (after what `read_line` already took).
  std::expected<std::string, std::string> read_all();
  std::expected<void, std::string> write_all(std::string_view bytes);
  void close() noexcept;
  int fd() const noexcept { return fd_; }

private:
  // Reads more into buffer_; false at the end of the stream or on an error.
  bool fill();
  int fd_ = -1;
  std::string buffer_;  // read but not yet handed out
};

// A started program. Destroying a child that was not waited for leaves it running and reaps it in
// the background once it ends, so no finished child stays behind as a zombie.
class Child {
public:
  // Starts the program; the system's text when it cannot start (also when the program is
  // missing or not executable).
  static std::expected<Child, std::string> start(const Options& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t id() const noexcept { return pid_; }

  // The parent's end of a stream started as `Stream::pipe`; none otherwise or once taken.
  std::optional<Pipe> take_stdin() noexcept { return take(in_); }
  std::optional<Pipe> take_stdout() noexcept { return take(out_); }
  std::optional<Pipe> take_stderr() noexcept { return take(err_); }

  // Never waits: the exit once the child has ended, none while it runs; the system's text when
  // the question fails.
  std::expected<std::optional<Exit>, std::string> try_wait();
  // Waits for the end.
  std::expected<Exit, std::string> wait();
  // Waits at most `limit`; none when the child still runs then.
  std::expected<std::optional<Exit>, std::string> wait_for(std::chrono::milliseconds limit);
  // Sends SIGKILL to the child, or to its whole group when it leads one (also after the leader
  // ended, for what it left running). Nothing for a lone child that was already waited for.
  std::expected<void, std::string> kill();

private:
  Child(pid_t pid, Group group) noexcept : pid_(pid), group_(group) {}
  static std::optional<Pipe> take(std::optional<Pipe>& pipe) noexcept;

  pid_t pid_ = -1;
  Group group_ = Group::shared;
  std::optional<Exit> exit_;  // set once the child was reaped
  std::optional<Pipe> in_, out_, err_;
};

// Makes a write to a closed pipe or socket fail with EPIPE instead of ending the process. Every
// program of the project calls it first thing.
void ignore_sigpipe() noexcept;

}  // namespace native_engine::child_process
