#include "base/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "base/threads.hpp"

extern char** environ;

namespace native_engine::child_process {
namespace {

std::string system_text(int error) { return std::strerror(error); }

Exit exit_of(int status) {
  if (WIFEXITED(status)) return {.code = WEXITSTATUS(status), .signal = 0};
  return {.code = std::nullopt, .signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// Both ends of one pipe, close-on-exec so that no other child inherits them; the child's end is
// placed on its standard stream by the spawn's file actions, which clears the flag there.
struct PipeEnds {
  int parent = -1;
  int child = -1;
};

// posix_spawn's file actions and attributes, released when the start is over.
class SpawnPlan {
public:
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
    for (int fd : child_ends_) ::close(fd);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // Connects the child's stream `target` as asked (`file` for `Stream::file`); the parent's end of
  // a pipe, or -1.
  std::expected<int, std::string> connect(int target, Stream stream, const std::filesystem::path& file) {
    switch (stream) {
      case Stream::inherit:
        return -1;
      case Stream::null: {
        const int mode = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        if (int e = posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", mode, 0)) return fail(e);
        return -1;
      }
      case Stream::file: {
        const int mode = target == STDIN_FILENO ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
        if (int e = posix_spawn_file_actions_addopen(&actions_, target, file.c_str(), mode, 0600)) return fail(e);
        return -1;
      }
      case Stream::pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errno);
        // The child reads stdin from the pipe's read end and writes the others to its write end.
        const bool child_reads = target == STDIN_FILENO;
        const int child_end = child_reads ? ends[0] : ends[1];
        const int parent_end = child_reads ? ends[1] : ends[0];
        child_ends_.push_back(child_end);
        parents_.push_back(parent_end);
        if (int e = posix_spawn_file_actions_adddup2(&actions_, child_end, target)) return fail(e);
        return parent_end;
      }
    }
    return -1;
  }

  std::expected<pid_t, std::string> spawn(const Options& options) {
    // The child starts with no inherited descriptors beyond its three streams, the default
    // SIGPIPE (the engine ignores it, a child must not inherit that) and no blocked signals.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return fail(e);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.group == Group::own) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attributes_, 0);
    }
    posix_spawnattr_setflags(&attributes_, flags);

    std::string program = options.program.string();
    std::vector<std::string> args = options.args;
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(program.data());
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    std::vector<char*> envp;
    if (options.environment) {
      entries = *options.environment;
      for (auto& entry : entries) envp.push_back(entry.data());
      envp.push_back(nullptr);
    }
    char** const env = options.environment ? envp.data() : environ;
    pid_t pid = -1;
    if (int e = ::posix_spawn(&pid, program.c_str(), &actions_, &attributes_, argv.data(), env)) return fail(e);
    parents_.clear();  // the child started: the parent's ends now belong to the `Child`
    return pid;
  }

  // A failed start closes the parent's ends too.
  std::unexpected<std::string> fail(int error) {
    for (int fd : parents_) ::close(fd);
    parents_.clear();
    return std::unexpected(system_text(error));
  }

private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  std::vector<int> child_ends_;  // closed in the parent once the child has them
  std::vector<int> parents_;     // the parent's ends until the start succeeded
};

}  // namespace

std::string exit_code_text(std::optional<std::uint32_t> code) {
  if (!code) return "exit code: none";
  if (*code & 0x8000'0000u) {
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *code, 16);
    return "exit code: 0x" + std::string(digits, end);
  }
  return text::fill("exit code: {}", *code);
}

// ---- Pipe ----

Pipe::Pipe(Pipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

Pipe::~Pipe() { close(); }

void Pipe::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Pipe::fill() {
  char chunk[4096];
  while (true) {
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<std::string> Pipe::read_line() {
  std::size_t searched = 0;
  while (true) {
    if (auto end = buffer_.find('\n', searched); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    searched = buffer_.size();
    if (fd_ < 0 || !fill()) break;
  }
  if (buffer_.empty()) return std::nullopt;
  return std::exchange(buffer_, {});
}

std::expected<std::string, std::string> Pipe::read_all() {
  if (fd_ < 0) return std::exchange(buffer_, {});
  char chunk[16384];
  while (true) {
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return std::exchange(buffer_, {});
    } else if (errno != EINTR) {
      return std::unexpected(system_text(errno));
    }
  }
}

std::expected<void, std::string> Pipe::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

// ---- Child ----

std::expected<Child, std::string> Child::start(const Options& options) {
  SpawnPlan plan;
  auto in = plan.connect(STDIN_FILENO, options.in, options.files.in);
  if (!in) return std::unexpected(in.error());
  auto out = plan.connect(STDOUT_FILENO, options.out, options.files.out);
  if (!out) return std::unexpected(out.error());
  auto err = plan.connect(STDERR_FILENO, options.err, options.files.err);
  if (!err) return std::unexpected(err.error());
  auto pid = plan.spawn(options);
  if (!pid) return std::unexpected(pid.error());
  Child child(*pid, options.group);
  if (*in >= 0) child.in_.emplace(*in);
  if (*out >= 0) child.out_.emplace(*out);
  if (*err >= 0) child.err_.emplace(*err);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      exit_(std::exchange(other.exit_, std::nullopt)),
      in_(std::exchange(other.in_, std::nullopt)),
      out_(std::exchange(other.out_, std::nullopt)),
      err_(std::exchange(other.err_, std::nullopt)) {}

Child::~Child() {
  if (pid_ <= 0 || exit_) return;
  if (auto ended = try_wait(); !ended || *ended) return;
  // Still running: someone must reap it when it ends, or it stays a zombie for the engine's life.
  const pid_t pid = pid_;
  auto reaper = threads::spawn("child-reaper", "child", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  (void)reaper;  // without a thread the child is reaped by nobody; it ends as a zombie, harmless
}

std::optional<Pipe> Child::take(std::optional<Pipe>& pipe) noexcept { return std::exchange(pipe, std::nullopt); }

std::expected<std::optional<Exit>, std::string> Child::try_wait() {
  if (exit_) return exit_;
  int status = 0;
  pid_t got;
  do got = ::waitpid(pid_, &status, WNOHANG);
  while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(system_text(errno));
  if (got == 0) return std::nullopt;
  exit_ = exit_of(status);
  return exit_;
}

std::expected<Exit, std::string> Child::wait() {
  if (exit_) return *exit_;
  int status = 0;
  pid_t got;
  do got = ::waitpid(pid_, &status, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(system_text(errno));
  exit_ = exit_of(status);
  return *exit_;
}

std::expected<std::optional<Exit>, std::string> Child::wait_for(std::chrono::milliseconds limit) {
  // Polled: a child has no descriptor to wait on with a time-out that every caller's system
  // offers. The step grows so short-lived children answer fast and long waits cost little.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto step = std::chrono::milliseconds(1);
  while (true) {
    auto ended = try_wait();
    if (!ended || *ended) return ended;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

std::expected<void, std::string> Child::kill() {
  // A group outlives its leader while members remain, so it is ended even after the leader was
  // reaped; a lone child that was reaped has nothing left to end.
  if (pid_ <= 0) return {};  // moved from: -1 would reach every process, -(-1) the first one
  if (group_ == Group::shared && exit_) return {};
  const pid_t target = group_ == Group::own ? -pid_ : pid_;
  if (::kill(target, SIGKILL) != 0 && !(errno == ESRCH && exit_)) return std::unexpected(system_text(errno));
  return {};
}

void ignore_sigpipe() noexcept { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace native_engine::child_process
