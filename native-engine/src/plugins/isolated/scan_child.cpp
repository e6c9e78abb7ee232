#include "plugins/isolated/scan_child.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/child_process.hpp"
#include "base/text.hpp"
#include "plugins/isolated/bundle_scans.hpp"
#include "wire/plugin_records.hpp"
#include "base/threads.hpp"
#include "wire/read_records.hpp"

namespace native_engine::plugins::isolated {
namespace {

constexpr auto poll_interval = std::chrono::milliseconds(25);
// After the child's exit its output is read this long at most: a helper process that a plug-in
// started can hold the pipe open for ever. Then the child's process group is ended, and what its
// end lets through is awaited a little longer.
constexpr auto output_grace = std::chrono::seconds(1);
constexpr auto output_after_group = std::chrono::seconds(5);

std::expected<std::filesystem::path, std::string> scanner_program() {
  if (auto named = text::env_text("ORVALUNE_ENGINE_SCANNER")) return std::filesystem::path(*named);
  std::error_code error;
  auto own = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(text::fill("cannot find the engine itself: {}", error.message()));
  return own;
}

// What the reading thread has taken of the child's output so far. Shared with that thread, which
// may outlive the scan when something outside the child's group holds the pipe.
struct Gathered {
  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  std::string text;  // whole lines, each with its "\n"
  bool ended = false;
  bool utf8 = true;

  // Waits at most `limit` for the end of the output; whether it came.
  bool wait_for_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return ended; });
  }
  // What was read by now; empty when some of it was not UTF-8.
  std::string taken() {
    std::lock_guard lock(mutex);
    return utf8 ? text : std::string();
  }
};

// Reads the child's output line by line on a thread of its own, so that a child that writes much
// never blocks on a full pipe while the parent polls. The pipe closes when the thread ends.
std::expected<std::shared_ptr<Gathered>, std::string> read_in_background(child_process::Pipe pipe) {
  auto gathered = std::make_shared<Gathered>();
  auto source = std::make_shared<child_process::Pipe>(std::move(pipe));
  auto started = threads::spawn("scan-reader", "plugins", [gathered, source] {
    struct End {
      Gathered& gathered;
      ~End() {
        {
          std::lock_guard lock(gathered.mutex);
          gathered.ended = true;
        }
        gathered.changed.notify_all();
      }
    } end{*gathered};
    while (auto line = source->read_line()) {
      const bool utf8 = text::is_valid_utf8(*line);
      std::lock_guard lock(gathered->mutex);
      gathered->utf8 = gathered->utf8 && utf8;
      gathered->text += *line;
      gathered->text += '\n';
    }
    source->close();
  });
  if (!started) return std::unexpected(started.error());
  return gathered;
}

// Once the child has exited: its output, read for a short time at most, and its process group
// ended, so that nothing a plug-in started there keeps running.
std::string output_after_exit(child_process::Child& child, Gathered& gathered) {
  const bool ended = gathered.wait_for_end(output_grace);
  (void)child.kill();
  if (!ended) gathered.wait_for_end(output_after_group);
  return gathered.taken();
}

}  // namespace

std::expected<std::vector<PluginInfo>, std::string> read_scanner_answer(std::string_view output) {
  std::optional<std::string_view> answer;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) answer = line;
  }
  if (!answer) return std::unexpected(std::string("the scanner said nothing"));
  auto document = wire::parse(*answer);
  if (!document) return std::unexpected(text::fill("the scanner's answer was unreadable: {}", document.error()));
  auto list = wire::read<std::vector<PluginInfo>>(document->root());
  if (!list) return std::unexpected(text::fill("the scanner's answer was unreadable: {}", list.error()));
  return std::move(*list);
}

std::expected<std::vector<PluginInfo>, std::string> scan_in_child(std::string_view format,
                                                                   const std::filesystem::path& bundle) {
  auto program = scanner_program();
  if (!program) return std::unexpected(program.error());
  auto child = child_process::Child::start({
      .program = *program,
      .args = {"--scan-bundle", std::string(format), bundle.string()},
      .in = child_process::Stream::null,
      .out = child_process::Stream::pipe,
      .err = child_process::Stream::null,
      .group = child_process::Group::own,  // whatever a plug-in starts ends with the child
  });
  if (!child) return std::unexpected(text::fill("could not start the scanner: {}", child.error()));
  auto out = child->take_stdout();
  if (!out) return std::unexpected(std::string("no output from the scanner"));
  auto output = read_in_background(std::move(*out));
  if (!output) {
    // Without a reader the child could block on a full pipe for ever: end it now.
    (void)child->kill();
    (void)child->wait();
    return std::unexpected(text::fill("could not read the scanner: {}", output.error()));
  }

  const auto started = std::chrono::steady_clock::now();
  std::optional<child_process::Exit> exit;
  while (!exit) {
    auto ended = child->try_wait();
    if (!ended) return std::unexpected(text::fill("the scanner was lost: {}", ended.error()));
    exit = *ended;
    if (exit) break;
    if (std::chrono::steady_clock::now() - started > scan_time_limit) {
      (void)child->kill();
      (void)child->wait();
      // The reading thread ends on its own once whatever holds the pipe lets go.
      return std::unexpected(text::fill("it did not answer within {} s", scan_time_limit.count()));
    }
    std::this_thread::sleep_for(poll_interval);
  }
  const std::string text = output_after_exit(*child, **output);
  if (!exit->success()) {
    std::optional<std::uint32_t> code;
    if (exit->code) code = static_cast<std::uint32_t>(*exit->code);
    return std::unexpected(text::fill("it crashed the scanner ({})", child_process::exit_code_text(code)));
  }
  return read_scanner_answer(text);
}

void run_scan_child_if_asked(int argc, const char* const* argv) {
  if (argc != 4 || std::string_view(argv[1]) != "--scan-bundle") return;
  const auto found = scan_one_bundle(argv[2], std::filesystem::path(argv[3]));
  const std::string line = plugin_list_text(found) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // Without exit's clean-up: the static destructors of the plug-ins it loaded could crash or hang
  // after the answer went out, and turn a good scan into a failed one.
  std::_Exit(0);
}

}  // namespace native_engine::plugins::isolated
